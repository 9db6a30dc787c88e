#!/usr/bin/env bash
# Tests the .NET library against a native library built by CMake. Packages
# come from the machine's package folder (xunit), from the NuGet registry of
# the user's configuration (the API analyzers, the Native AOT compiler) and
# from the local folder `dotnet pack` writes to (the library's own package).
#
#   dotnet/run-tests.sh xunit   NATIVE_LIBRARY WORK_DIR   # the xunit suite
#   dotnet/run-tests.sh package NATIVE_LIBRARY WORK_DIR   # pack; a consumer and a
#                                                         # Native AOT consumer record with it
#
# MMF_NUGET_SOURCE names another package folder (default /opt/nuget/packages).
set -euo pipefail

mode=$1
native=$(realpath -s "$2")  # the unversioned name, as the runtime looks for it
work=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${MMF_NUGET_SOURCE:-/opt/nuget/packages}

command -v dotnet >/dev/null || { echo "dotnet not found: install the .NET SDK (10 or later)" >&2; exit 1; }
[ -d "$source_dir" ] || { echo "package folder $source_dir not found (set MMF_NUGET_SOURCE)" >&2; exit 1; }

export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
export DOTNET_CLI_HOME="$work/home" NUGET_PACKAGES="$work/nuget-packages"
# No build servers or reusable nodes outlive the run.
export DOTNET_CLI_USE_MSBUILD_SERVER=0 MSBUILDDISABLENODEREUSE=1 UseSharedCompilation=false
common=(-nodeReuse:false -p:UseSharedCompilation=false "-p:ArtifactsPath=$work/artifacts"
        "-p:MmfNativeLibrary=$native")
# Sources: dotnet/nuget.config (the machine's folder) and the user's
# configuration (the registry), plus the folder named here.
sources=("-p:RestoreAdditionalProjectSources=$source_dir")
mkdir -p "$work"

case "$mode" in
  xunit)
    dotnet restore "$here/MemMappedFileIO.Tests" "${sources[@]}" "${common[@]}"
    MMF_TEST_TMPDIR=${MMF_TEST_TMPDIR:-${TMPDIR:-/tmp}} \
      dotnet test "$here/MemMappedFileIO.Tests" -c Release --no-restore "${common[@]}" \
      --logger "console;verbosity=normal"
    ;;
  package)
    feed="$work/feed"
    rm -rf "$feed" "$NUGET_PACKAGES/memmappedfileio"
    dotnet restore "$here/MemMappedFileIO" "${sources[@]}" "${common[@]}"
    dotnet pack "$here/MemMappedFileIO" -c Release --no-restore -o "$feed" "${common[@]}"
    nupkg=$(ls "$feed"/MemMappedFileIO.*[0-9].nupkg)
    listing() { python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$1"; }
    for package in "$nupkg" "${nupkg%.nupkg}.snupkg"; do
      echo "package: $package"
      listing "$package" | sed 's/^/  /'
    done
    for entry in lib/net10.0/MemMappedFileIO.dll runtimes/linux-x64/native/libMemMappedFileIO.so; do
      grep -qx "$entry" <<<"$(listing "$nupkg")" || { echo "missing from the package: $entry" >&2; exit 1; }
    done
    grep -qx lib/net10.0/MemMappedFileIO.pdb <<<"$(listing "${nupkg%.nupkg}.snupkg")" ||
      { echo "missing from the symbols package: lib/net10.0/MemMappedFileIO.pdb" >&2; exit 1; }
    # The packaged library is stripped and links to its symbols beside the package.
    unpacked="$work/unpacked"
    rm -rf "$unpacked" && mkdir -p "$unpacked"
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract(sys.argv[2], sys.argv[3])' \
      "$nupkg" runtimes/linux-x64/native/libMemMappedFileIO.so "$unpacked"
    packaged="$unpacked/runtimes/linux-x64/native/libMemMappedFileIO.so"
    if readelf -S "$packaged" | grep -q '\.debug_info'; then
      echo "the packaged native library is not stripped" >&2; exit 1
    fi
    readelf -p .gnu_debuglink "$packaged" | grep -q libMemMappedFileIO.so.debug ||
      { echo "the packaged native library has no debug link" >&2; exit 1; }
    readelf -S "$feed/libMemMappedFileIO.so.debug" | grep -q '\.debug_info' ||
      { echo "no debug symbols beside the package" >&2; exit 1; }
    echo "native library: $(stat -c %s "$packaged") bytes in the package, symbols beside it ($(stat -c %s "$feed/libMemMappedFileIO.so.debug") bytes)"
    # The consumer takes the package from the local folder only.
    dotnet restore "$here/consumer" --source "$feed" "${common[@]}"
    dotnet build "$here/consumer" -c Release --no-restore "${common[@]}"
    out="$work/consumer-run"
    rm -rf "$out"
    dotnet "$work/artifacts/bin/Consumer/release/Consumer.dll" "$out"
    rm -rf "$out"

    # Native AOT: the compiler packages come from the registry, the library
    # from the local folder (its exact version; the file restored must be the
    # one packed here).
    rm -rf "$NUGET_PACKAGES/memmappedfileio"
    dotnet restore "$here/aot-consumer" "-p:RestoreAdditionalProjectSources=$feed" "${common[@]}"
    version=$(basename "$nupkg" .nupkg) && version=${version#MemMappedFileIO.}
    cmp "$nupkg" "$NUGET_PACKAGES/memmappedfileio/$version/memmappedfileio.$version.nupkg" ||
      { echo "the AOT consumer restored another MemMappedFileIO package" >&2; exit 1; }
    dotnet publish "$here/aot-consumer" -c Release --no-restore "${common[@]}" -p:TreatWarningsAsErrors=true
    aot="$work/artifacts/publish/AotConsumer/release_linux-x64/AotConsumer"
    file "$aot" 2>/dev/null || true
    "$aot" "$out"
    rm -rf "$out"

    # The C# program of the README and docs/bindings.md, as written, against the package.
    readme="$work/readme"
    rm -rf "$readme" && mkdir -p "$readme"
    python3 - "$here/../README.md" "$here/../docs/bindings.md" "$readme/Program.cs" <<'PY'
import re, sys
blocks = []
for path in sys.argv[1:-1]:
    text = open(path, encoding="utf-8").read()
    section = text.split("## Using `MMFWriter` from C# (.NET)", 1)[1].split("\n## ", 1)[0]
    found = re.findall(r"```csharp\n(.*?)```", section, re.S)
    assert found, f"no C# in the C# section of {path}"
    blocks += found
open(sys.argv[-1], "w", encoding="utf-8").write("\n".join(blocks))
PY
    cat > "$readme/Readme.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <TargetFramework>net10.0</TargetFramework>
    <Nullable>enable</Nullable>
    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="MemMappedFileIO" Version="[$version]" />
  </ItemGroup>
</Project>
XML
    rm -rf "$NUGET_PACKAGES/memmappedfileio"
    dotnet restore "$readme" --source "$feed" "${common[@]}"
    dotnet build "$readme" -c Release --no-restore "${common[@]}"
    mkdir -p "$out"
    dotnet "$work/artifacts/bin/Readme/release/Readme.dll" "$out" >"$readme/stdout" 2>"$readme/stderr"
    cat "$readme/stdout" "$readme/stderr"
    [ "$(cat "$out/run.dat")" = "one block of bytes" ] || { echo "README: run.dat differs" >&2; exit 1; }
    grep -q "recording stopped: Internal memory Allocation Error !!! " "$readme/stderr" &&
      grep -q "no-such-directory/run.dat: No such file or directory (CreateFileW: open) (errno 2)" "$readme/stderr" &&
      grep -qx "read back 100011 bytes" "$readme/stdout" && grep -qx "followed 4 bytes" "$readme/stdout" ||
      { echo "README: the program did not say what the README says" >&2; exit 1; }
    rm -rf "$out"
    ;;
  *)
    echo "usage: $0 xunit|package NATIVE_LIBRARY WORK_DIR" >&2
    exit 2
    ;;
esac
