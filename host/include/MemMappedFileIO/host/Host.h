// The host layer in one include: strings, exceptions, addresses, the object
// model with finalization, and Marshal.
#pragma once

#include "MemMappedFileIO/host/Exception.h"
#include "MemMappedFileIO/host/IntPtr.h"
#include "MemMappedFileIO/host/Marshal.h"
#include "MemMappedFileIO/host/Object.h"
#include "MemMappedFileIO/host/String.h"
