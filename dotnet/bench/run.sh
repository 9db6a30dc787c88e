#!/usr/bin/env bash
# Runs the .NET benchmark beside the native one and writes the table to
# bench/results/dotnet.md (figures for reading; nothing passes or fails).
#
#   dotnet/bench/run.sh [--dir=/dev/shm] [--total=1G] [--reps=3]
#
# Builds the native library and mmf_bench in build/ (the default build
# type, -O2), runs mmf_bench's native rows with the same total, directory
# and blocks, then the C# rows and the boundary's per-call cost.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=/dev/shm total=1G reps=3 blocks=16,100,64K,1M
for arg in "$@"; do
  case "$arg" in
    --dir=*) dir=${arg#--dir=} ;;
    --total=*) total=${arg#--total=} ;;
    --reps=*) reps=${arg#--reps=} ;;
    *) echo "usage: $0 [--dir=DIR] [--total=SIZE] [--reps=N]" >&2; exit 2 ;;
  esac
done

export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_CLI_USE_MSBUILD_SERVER=0
work=build/dotnet-bench
mkdir -p "$work" bench/results
cmake -S . -B build >/dev/null
cmake --build build -j4 --target MemMappedFileIO mmf_bench >/dev/null
./build/bench/mmf_bench --dir="$dir" --total="$total" --reps="$reps" --blocks="$blocks" \
  --step=16M --rows='MemMapFileIO,MMFWriter,buffered write(2) 1 MiB' --no-memory --out="$work/native" >/dev/null
common=(-nodeReuse:false -p:UseSharedCompilation=false "-p:ArtifactsPath=$PWD/$work/artifacts"
        "-p:MmfNativeLibrary=$PWD/build/libMemMappedFileIO.so")
dotnet restore dotnet/bench "-p:RestoreAdditionalProjectSources=${MMF_NUGET_SOURCE:-/opt/nuget/packages}" "${common[@]}" >/dev/null
dotnet build dotnet/bench -c Release --no-restore "${common[@]}" >/dev/null
dotnet "$work/artifacts/bin/Bench/release/mmf_dotnet_bench.dll" --dir="$dir" --total="$total" \
  --reps="$reps" --blocks="$blocks" --native-csv="$work/native.csv" --out=bench/results/dotnet
