# Sourced by the scripts that compile: where ccache is installed, every
# compiler runs through it, with paths taken relative to the checkout, so
# that each clone of the repository (a session's, CI's) shares the one
# cache under ~/.cache/ccache. Sets ccache_flags for cmake's configure step.
ccache_flags=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  ccache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
