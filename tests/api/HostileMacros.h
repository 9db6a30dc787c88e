/* Macros that Windows-style and C headers (windows.h, glib, rpcndr.h)
 * define, and that a program may well have defined before it includes one of
 * the library's headers. */
#define TRUE 1
#define FALSE 0
#define BOOL int
#define HANDLE void*
#define DWORD unsigned long
#define LONG long
#define PLONG long*
#define WCHAR wchar_t
#define LPVOID void*
#define LPCVOID const void*
#define LPCWSTR const wchar_t*
#define SIZE_T unsigned long
#define INVALID_HANDLE_VALUE ((HANDLE)-1)
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 1
#define CREATE_ALWAYS 2
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_BEGIN 0
#define FILE_END 2
#define PAGE_READWRITE 4
#define FILE_MAP_ALL_ACCESS 0xF001F
#define ERROR_SUCCESS 0
#define ERROR_DISK_FULL 112
#define ERROR 0
#define SYSTEM_INFO int
#define CreateFileW CreateFileW_is_a_macro
#define CreateFileMappingW CreateFileMappingW_is_a_macro
#define MapViewOfFile MapViewOfFile_is_a_macro
#define UnmapViewOfFile UnmapViewOfFile_is_a_macro
#define SetEndOfFile SetEndOfFile_is_a_macro
#define SetFilePointer SetFilePointer_is_a_macro
#define CloseHandle CloseHandle_is_a_macro
#define GetLastError GetLastError_is_a_macro
#define GetSystemInfo GetSystemInfo_is_a_macro
#define interface struct
#define CONST const
#define VOID void
#define IN
#define OUT
#define OPTIONAL
