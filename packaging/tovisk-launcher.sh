#!/bin/sh
# The portable archive's `tovisk`: starts the shell (`tovisk-bin` beside this file) with the same
# arguments, so its exit code is the shell's. WebKitGTK stays the system's: where it or a library
# it stands on is missing, the loader alone would only say "error while loading shared libraries"
# and exit 127; this says in one line which packages to install instead, and exits 127 too.
# The update replaces the whole folder, so this file and the shell always come from one archive.
here=$(dirname -- "$(readlink -f -- "$0")")
shell="$here/tovisk-bin"
loader=/lib64/ld-linux-x86-64.so.2

# The loader resolves the shell's libraries (through its own search path, the archive's lib/
# included) without running it, and names each one it cannot find, as ldd has it do; its --list
# would stop at the first.
missing=$(LC_ALL=C LD_TRACE_LOADED_OBJECTS=1 "$loader" "$shell" 2>/dev/null |
  sed -n 's/^[[:space:]]*\([^[:space:]]*\) => not found$/\1/p' | tr '\n' ' ')
if [ -n "$missing" ]; then
  # The Debian package of each missing library; anything else comes with WebKitGTK's.
  packages=""
  for library in $missing; do
    case "$library" in
      libcurl.so.4) package=libcurl4 ;;
      libarchive.so.13) package=libarchive13 ;;
      libsodium.so.23) package=libsodium23 ;;
      libnotify.so.4) package=libnotify4 ;;
      *) package=libwebkit2gtk-4.1-0 ;;
    esac
    case " $packages " in
      *" $package "*) ;;
      *) packages="${packages:+$packages }$package" ;;
    esac
  done
  case "$packages" in
    *" "*) noun="packages" ;;
    *) noun="package" ;;
  esac
  echo "tovisk: cannot start without ${missing% }: install the $noun $packages (sudo apt install $packages)" >&2
  exit 127
fi
exec "$shell" "$@"
