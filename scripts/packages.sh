# Debian packages that building and testing this project needs, in one place.
# Sourced (not run) by ./scoaudio and by the test script; POSIX sh.
#
#   sco_packages [host|windows|checks|all]   print the package names for that use
#   sco_missing_packages NAME...      print those of NAME... not installed
#   sco_ensure_packages NAME...       install the missing ones when root,
#                                     otherwise print the one line to run
#                                     and return 1

# The host model builds in 32-bit (-m32, the driver's real word size) and in
# 64-bit, so its libraries are needed for both architectures.
SCO_PACKAGES_HOST="cmake ninja-build g++ g++-multilib googletest pkgconf \
libsndfile1-dev libsndfile1-dev:i386 libsoxr-dev libsoxr-dev:i386 \
nlohmann-json3-dev"

# The cross-builds of the real .sys: x86 and x64.
SCO_PACKAGES_WINDOWS="g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 \
g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64"

# What the checks beyond the unit suites need: clang-format checks the
# layout, python3 reads the Windows image, clang with its runtime builds the sanitizer suites and the fuzzers,
# sox and graphviz serve the tool's pipes and its filter picture, gnuplot
# draws a run's picture (--plot), GNU time measures the tool's peak memory
# in the benchmarks.
SCO_PACKAGES_CHECKS="python3 clang clang-format libclang-rt-14-dev sox graphviz gnuplot-nox time"

sco_packages() {
    case "${1:-all}" in
        host) echo "$SCO_PACKAGES_HOST" ;;
        windows) echo "$SCO_PACKAGES_WINDOWS" ;;
        checks) echo "$SCO_PACKAGES_CHECKS" ;;
        all) echo "$SCO_PACKAGES_HOST $SCO_PACKAGES_WINDOWS $SCO_PACKAGES_CHECKS" ;;
        *) echo "sco_packages: unknown set '$1' (host, windows, checks or all)" >&2; return 2 ;;
    esac
}

sco_missing_packages() {
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
            echo "$p"
        fi
    done
}

sco_ensure_packages() {
    missing=$(sco_missing_packages "$@" | tr '\n' ' ')
    [ -z "${missing% }" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        echo "Installing missing Debian packages: $missing" >&2
        case " $missing" in
            *:i386*)
                dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
        esac
        # shellcheck disable=SC2086
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing; } >&2 ||
            { echo "apt-get could not install: $missing" >&2; return 1; }
        return 0
    fi
    echo "Some Debian packages are missing. Install them with:" >&2
    case " $missing" in
        *:i386*) echo "  sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install $missing" >&2 ;;
        *) echo "  sudo apt-get install $missing" >&2 ;;
    esac
    return 1
}
