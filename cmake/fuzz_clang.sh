#!/bin/sh
# Compiler launcher of the fuzz targets: CMake runs "fuzz_clang.sh TOOL <project compiler> ARGS...";
# the project compiler is dropped and TOOL (clang or clang++) compiles or links with ARGS.
tool=$1
shift 2
exec "$tool" "$@"
