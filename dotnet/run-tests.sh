#!/usr/bin/env bash
# Tests the .NET library against a native library built by CMake, without the
# network: packages come from the machine's package folder and from the local
# folder `dotnet pack` writes to.
#
#   dotnet/run-tests.sh xunit   NATIVE_LIBRARY WORK_DIR   # the xunit suite
#   dotnet/run-tests.sh package NATIVE_LIBRARY WORK_DIR   # pack, restore the consumer, record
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
mkdir -p "$work"

case "$mode" in
  xunit)
    dotnet restore "$here/MemMappedFileIO.Tests" --source "$source_dir" "${common[@]}"
    MMF_TEST_TMPDIR=${MMF_TEST_TMPDIR:-${TMPDIR:-/tmp}} \
      dotnet test "$here/MemMappedFileIO.Tests" -c Release --no-restore "${common[@]}" \
      --logger "console;verbosity=normal"
    ;;
  package)
    feed="$work/feed"
    rm -rf "$feed" "$NUGET_PACKAGES/memmappedfileio"
    dotnet restore "$here/MemMappedFileIO" --source "$source_dir" "${common[@]}"
    dotnet pack "$here/MemMappedFileIO" -c Release --no-restore -o "$feed" "${common[@]}"
    nupkg=$(ls "$feed"/MemMappedFileIO.*.nupkg)
    echo "package: $nupkg"
    listing=$(unzip -Z1 "$nupkg" 2>/dev/null || python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$nupkg")
    echo "$listing" | sed 's/^/  /'
    for entry in lib/net10.0/MemMappedFileIO.dll runtimes/linux-x64/native/libMemMappedFileIO.so; do
      grep -qx "$entry" <<<"$listing" || { echo "missing from the package: $entry" >&2; exit 1; }
    done
    # The consumer takes the package from the local folder only.
    dotnet restore "$here/consumer" --source "$feed" "${common[@]}"
    dotnet build "$here/consumer" -c Release --no-restore "${common[@]}"
    out="$work/consumer-run"
    rm -rf "$out"
    dotnet "$work/artifacts/bin/Consumer/release/Consumer.dll" "$out"
    rm -rf "$out"
    ;;
  *)
    echo "usage: $0 xunit|package NATIVE_LIBRARY WORK_DIR" >&2
    exit 2
    ;;
esac
