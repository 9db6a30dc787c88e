#!/usr/bin/env bash
# Runs the BenchmarkDotNet benchmarks of the .NET writer and writes their
# tables, with the machine's load, to bench/results/dotnet-benchmarkdotnet.md
# (figures for reading; nothing passes or fails).
#
#   dotnet/benchmarks/run.sh [DIR...]   # directories to write in (default /dev/shm)
#
# Builds the native library in build/ first. The packages (BenchmarkDotNet)
# come from the NuGet registry of the user's configuration.
set -euo pipefail
cd "$(dirname "$0")/../.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(/dev/shm)

export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_CLI_USE_MSBUILD_SERVER=0
work=$PWD/build/dotnet-benchmarks
mkdir -p "$work" bench/results
cmake -S . -B build >/dev/null
cmake --build build -j4 --target MemMappedFileIO >/dev/null
common=(-nodeReuse:false -p:UseSharedCompilation=false "-p:ArtifactsPath=$work/artifacts"
        "-p:MmfNativeLibrary=$PWD/build/libMemMappedFileIO.so")
dotnet build dotnet/benchmarks -c Release "${common[@]}" >/dev/null
out=bench/results/dotnet-benchmarkdotnet.md
{
  echo "# .NET writer beside FileStream, RandomAccess and MemoryMappedFile (BenchmarkDotNet)"
  echo
  echo "Made by \`dotnet/benchmarks/run.sh\`; 64 MiB per operation, open to close; CPU/op is the"
  echo "process's CPU time (user + system, every thread) per operation."
  echo
  (cd "$work" && dotnet "$work/artifacts/bin/Benchmarks/release/MemMappedFileIO.Benchmarks.dll" \
     --filter '*GuardBenchmarks*' >"$work/guard.log")
  echo "## The guard's cost per call (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo
  sed -n '/^| Method/,/^$/p' "$work/guard.log"
  for dir in "${dirs[@]}"; do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    (cd "$work" && MMF_BENCH_DIR=$dir dotnet "$work/artifacts/bin/Benchmarks/release/MemMappedFileIO.Benchmarks.dll" \
       --filter '*WriteBenchmarks*' >"$work/write.log")
    echo "## Writing in $dir ($(df --output=fstype "$dir" | tail -1 | tr -d ' ')), load before: $load, after: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    sed -n '/^| Method/,/^$/p' "$work/write.log"
  done
  echo "$(nproc) CPUs; $(uname -srm); $(dotnet --version) SDK."
} >"$out"
cat "$out"
