#!/usr/bin/env bash
# `make release`: builds the packages with the update public key built in, signs the portable
# archive with minisign, checks the signature with that public key and writes the manifest the
# updater reads, into a folder laid out as the service serves it:
#   <out>/desktop/latest.json
#   <out>/packages/tovisk-<version>-linux-x86_64.tar.gz (+ .minisig)
#   <out>/packages/tovisk_<version>_amd64.deb
#
# The maintainer gives (README.md, "Releases"):
#   TOVISK_RELEASE_SECRET_KEY   path to the minisign secret key file (required)
#   TOVISK_UPDATE_PUBLIC_KEY    the matching public key: its key line, the base64 of the .pub file,
#                               or the path to the .pub file (required)
#   TOVISK_RELEASE_PASSWORD     the secret key's password, handed to minisign on its standard input;
#                               unset: minisign asks on the terminal (a key without one is not asked)
#   TOVISK_SERVICE_HOST         the service host built in (default: CMakeLists.txt's)
#   TOVISK_RELEASE_PACKAGES_URL where <out>/packages is served (default: https://<host>/packages)
#   TOVISK_RELEASE_NOTES        the release notes the manifest carries (optional)
#   TOVISK_PACKAGE_UI_DIR       the built web app the packages ship (default: CMake's)
#   TOVISK_RELEASE_BUILD_DIR    the build folder (default: build/release-signed)
#   TOVISK_RELEASE_OUT          the output folder (default: <build folder>/publish)
#   TOVISK_RELEASE_ARCHIVE      a portable archive built already: no build, only this archive is
#                               signed and published (with TOVISK_RELEASE_DEB beside it, if given)
#
# Every refusal is one line on standard error and exit status 1; the output folder is written only
# once the signature has verified with the public key.
set -euo pipefail

# The password stays a variable of this script: nothing it starts (cmake, the compilers) sees it.
password=${TOVISK_RELEASE_PASSWORD-}
password_given=${TOVISK_RELEASE_PASSWORD+yes}
unset TOVISK_RELEASE_PASSWORD

root=$(cd "$(dirname "$0")/.." && pwd)

refuse() {
  echo "tovisk release: $*" >&2
  exit 1
}

command -v minisign >/dev/null || refuse "minisign is not installed (sudo apt install minisign)"
command -v python3 >/dev/null || refuse "python3 is not installed (sudo apt install python3)"

# --- What the maintainer gave ---------------------------------------------------------------
secret_key=${TOVISK_RELEASE_SECRET_KEY-}
[ -n "$secret_key" ] || refuse "TOVISK_RELEASE_SECRET_KEY is not set: give the path to the minisign secret key file"
[ -f "$secret_key" ] && [ -r "$secret_key" ] || refuse "TOVISK_RELEASE_SECRET_KEY: cannot read $secret_key"

public_given=${TOVISK_UPDATE_PUBLIC_KEY-}
[ -n "$public_given" ] || refuse "TOVISK_UPDATE_PUBLIC_KEY is not set: give the minisign public key (key line, base64 of the .pub file, or its path)"

# The key line (base64 of "Ed", key id and key): what minisign -P takes and CMake accepts.
key_line_of() {
  local given=$1 decoded
  if [ -f "$given" ]; then
    sed -n 2p "$given" | tr -d '\r'
    return
  fi
  decoded=$(printf '%s' "$given" | base64 -d 2>/dev/null | tr -d '\0' || true)
  if [[ $decoded == "untrusted comment:"* ]]; then
    printf '%s\n' "$decoded" | sed -n 2p | tr -d '\r'
  else
    printf '%s\n' "$given"
  fi
}
key_line=$(key_line_of "$public_given")
key_bytes=$(printf '%s' "$key_line" | base64 -d 2>/dev/null | od -An -v -tx1 | tr -d ' \n' || true)
[ ${#key_bytes} -eq 84 ] && [ "${key_bytes:0:4}" = 4564 ] ||
  refuse "TOVISK_UPDATE_PUBLIC_KEY is not a minisign public key"

host=${TOVISK_SERVICE_HOST-}
if [ -z "$host" ]; then
  host=$(sed -n 's/^set(TOVISK_SERVICE_HOST "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")
fi
[ -n "$host" ] || refuse "no service host: set TOVISK_SERVICE_HOST"
packages_url=${TOVISK_RELEASE_PACKAGES_URL:-https://$host/packages}
packages_url=${packages_url%/}

build=${TOVISK_RELEASE_BUILD_DIR:-$root/build/release-signed}
out=${TOVISK_RELEASE_OUT:-$build/publish}

# --- The version, and whether it is out already -----------------------------------------------
archive=${TOVISK_RELEASE_ARCHIVE-}
deb=${TOVISK_RELEASE_DEB-}
if [ -n "$archive" ]; then
  [ -f "$archive" ] || refuse "TOVISK_RELEASE_ARCHIVE: no file $archive"
  name=$(basename "$archive")
  version=$(printf '%s' "$name" | sed -n 's/^tovisk-\([0-9][0-9A-Za-z.+-]*\)-linux-x86_64\.tar\.gz$/\1/p')
  [ -n "$version" ] || refuse "TOVISK_RELEASE_ARCHIVE: $name is not named tovisk-<version>-linux-x86_64.tar.gz"
  [ -z "$deb" ] || [ -f "$deb" ] || refuse "TOVISK_RELEASE_DEB: no file $deb"
else
  version=$(sed -n 's/^project(tovisk VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [ -n "$version" ] || refuse "cannot read the version from CMakeLists.txt"
fi
archive_name="tovisk-$version-linux-x86_64.tar.gz"

published=$(python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1])).get("version", ""))
except (OSError, ValueError): print("")' "$out/desktop/latest.json")
if [ -e "$out/packages/$archive_name" ] || [ "$published" = "$version" ]; then
  refuse "version $version is published already in $out: raise the version in CMakeLists.txt"
fi
if [ -n "$published" ] &&
  [ "$(printf '%s\n%s\n' "$published" "$version" | sort -V | tail -n1)" != "$version" ]; then
  refuse "version $version is older than the published $published"
fi

# --- The build ---------------------------------------------------------------------------------
if [ -z "$archive" ]; then
  ui_setting=()
  [ -z "${TOVISK_PACKAGE_UI_DIR-}" ] || ui_setting=("-DTOVISK_PACKAGE_UI_DIR=$TOVISK_PACKAGE_UI_DIR")
  echo "tovisk release: building $version for $host in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVISK_BUILD_TESTS=OFF \
    "-DTOVISK_UPDATE_PUBLIC_KEY=$key_line" "-DTOVISK_SERVICE_HOST=$host" "${ui_setting[@]}" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target portable tovisk_package_docs
  rm -f "$build"/tovisk_*_amd64.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  archive="$build/$archive_name"
  deb="$build/tovisk_${version}_amd64.deb"
  [ -f "$archive" ] || refuse "the build made no $archive_name"
  [ -f "$deb" ] || refuse "the build made no $(basename "$deb")"
fi

# --- Signature ---------------------------------------------------------------------------------
# Made beside the build, checked with the public key, and only then copied to the output folder.
stage=$(mktemp -d "${TMPDIR:-/tmp}/tovisk-release-XXXXXX")
trap 'rm -rf "$stage"' EXIT
signature="$stage/$archive_name.minisig"
# minisign's own words from a log, on one line, without its progress notes.
minisign_says() {
  sed -e 's/^Deriving a key from the password[^.]*\.\.\. *//' -e '/^done$/d' -e '/^$/d' "$1" |
    tr '\n' ' ' | sed 's/ *$//'
}
trusted="tovisk $version $archive_name timestamp:$(date +%s)"
sign=(minisign -S -s "$secret_key" -m "$archive" -x "$signature" -t "$trusted")
if [ -n "$password_given" ]; then
  # printf is a shell builtin: the password is on no command line.
  printf '%s\n' "$password" | "${sign[@]}" >"$stage/sign.log" 2>&1 ||
    refuse "minisign could not sign: $(minisign_says "$stage/sign.log")"
else
  "${sign[@]}" || refuse "minisign could not sign $archive_name"
fi

if ! minisign -V -q -P "$key_line" -m "$archive" -x "$signature" >"$stage/verify.log" 2>&1; then
  refuse "the update public key does not match the secret key ($(minisign_says "$stage/verify.log"))"
fi

# --- The published folder ------------------------------------------------------------------------
mkdir -p "$out/packages" "$out/desktop"
cp "$archive" "$out/packages/$archive_name"
cp "$signature" "$out/packages/$archive_name.minisig"
[ -z "$deb" ] || cp "$deb" "$out/packages/"

# The manifest the updater reads: the signature is the base64 of the whole .minisig file.
python3 - "$version" "$packages_url/$archive_name" "$signature" "${TOVISK_RELEASE_NOTES-}" \
  >"$stage/latest.json" <<'EOF'
import base64, datetime, json, sys
version, url, signature_file, notes = sys.argv[1:5]
with open(signature_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64-portable": {"url": url, "signature": signature}},
}
if notes:
    manifest["notes"] = notes
json.dump(manifest, sys.stdout, indent=2, sort_keys=True)
print()
EOF
cp "$stage/latest.json" "$out/desktop/latest.json.new"
mv "$out/desktop/latest.json.new" "$out/desktop/latest.json"

echo "tovisk release: $version signed and published in $out"
printf '  %s\n' "$out/desktop/latest.json" "$out/packages/$archive_name" \
  "$out/packages/$archive_name.minisig" ${deb:+"$out/packages/$(basename "$deb")"}
