#!/usr/bin/env bash
# Compiles or links one file of a fuzz target with clang and libFuzzer, in place of the
# project's compiler (g++). CMake calls it as the target's compiler and linker launcher:
#
#   clang_fuzz.sh <clang++> <the project's compiler> <its arguments>...
#
# The arguments are the project's own, with three changes:
# - the sanitizer options of the asan and tsan presets give way to the fuzzer's, with the
#   address and undefined-behaviour sanitizers, in every preset;
# - clang 16 names the C++23 mode "c++2b";
# - clang 16 builds the conditionally trivial special members that libstdc++ 12's
#   <expected> needs, but still announces the older concepts level that hides std::expected,
#   so the level is announced as the one it implements.
set -euo pipefail
clang=$1
shift 2
args=()
compiling=no
for arg in "$@"; do
  case "$arg" in
    -fsanitize=* | -fno-sanitize=* | -fsanitize-recover=* | -fno-sanitize-recover=*) ;;
    -std=c++23) args+=(-std=c++2b) ;;
    -std=gnu++23) args+=(-std=gnu++2b) ;;
    -c) compiling=yes; args+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done
args+=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
[ "$compiling" = no ] || args+=(-U__cpp_concepts -D__cpp_concepts=202002L)
exec "$clang" "${args[@]}"
