#!/bin/sh
# Installs or updates vornalith (the desktop service, with kest) from the release host and, given
# arguments, joins this computer to the cloud that served this script:
#   curl -fsSL __CLOUD__/install.sh | sh -s -- --code <code>
# Everything runs from main, called on the script's last line, so that a download cut short
# runs nothing.
set -eu

fail() {
  printf 'vornalith install: %s\n' "$1" >&2
  exit 1
}

cleanup() {
  if [ -n "${work:-}" ]; then
    rm -rf "$work"
    work=''
  fi
}

sha256() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d ' ' -f 1
  else
    shasum -a 256 "$1" | cut -d ' ' -f 1
  fi
}

# A release number (digits and single dots) with an optional nightly suffix of digits.
valid_version() {
  release=${1%%-nightly.*}
  nightly=${1#"$release"}
  case "$release" in
    '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
  esac
  case "$nightly" in
    '') return 0 ;;
    -nightly.*) digits=${nightly#-nightly.} ;;
    *) return 1 ;;
  esac
  case "$digits" in
    '' | *[!0-9]*) return 1 ;;
  esac
  return 0
}

main() {
  cloud='__CLOUD__'
  channel='__CHANNEL__'
  # The release host; VORNALITH_RELEASE_HOST points the script at another one (the tests' double).
  releases="${VORNALITH_RELEASE_HOST:-https://releases.vornalith.com}"
  # The Apple developer identifier of the release signer.
  signer='V7RN4L1TH9'
  work=''

  system=$(uname -s)
  machine=$(uname -m)
  case "$system $machine" in
    'Darwin arm64')
      target=aarch64-apple-darwin
      root="$HOME/Library/Application Support/vornalith"
      ;;
    'Linux x86_64')
      target=x86_64-unknown-linux-gnu
      root="${XDG_DATA_HOME:-$HOME/.local/share}/vornalith"
      ;;
    *) fail "there is no release for $system $machine" ;;
  esac

  catalog_url="$releases/vornalith/channels/$channel.json"
  catalog=$(curl -fsSL "$catalog_url") || fail "cannot read $catalog_url"

  # The catalog is written with two-space indentation, one key per line.
  version=$(printf '%s\n' "$catalog" | sed -n 's/^  "version": "\([^"]*\)",$/\1/p' | head -n 1)
  valid_version "$version" || fail "the release catalog names no version"

  # Each asset lists its name, size, sha256 and url in that order.
  asset=$(printf '%s\n' "$catalog" | awk -v name="\"name\": \"vornalith-$target.zip\"" '
    !on && index($0, name) { on = 1; next }
    on && sum == "" && /"sha256":/ { sum = $0; sub(/^[^:]*: *"/, "", sum); sub(/".*$/, "", sum); next }
    on && sum != "" && /"url":/ { url = $0; sub(/^[^:]*: *"/, "", url); sub(/".*$/, "", url)
                                  print sum " " url; exit }')
  sum=${asset%% *}
  url=${asset#* }
  if [ -z "$asset" ] || [ -z "$sum" ] || [ -z "$url" ]; then
    fail "release $version has no build for $target"
  fi

  installed="$root/versions/$version/vornalith"
  if [ ! -x "$installed" ]; then
    printf 'Installing vornalith %s...\n' "$version"
    work=$(mktemp -d)
    curl -fsSL -o "$work/release.zip" "$url" || fail "cannot download $url"
    [ "$(sha256 "$work/release.zip")" = "$sum" ] ||
      fail "the download does not match the catalog's checksum"
    unzip -q -o "$work/release.zip" vornalith -d "$work" >/dev/null 2>&1 ||
      fail "cannot unpack the release; is unzip installed?"
    if [ "$system" = Darwin ]; then
      codesign --verify --strict \
        -R="anchor apple generic and certificate leaf[subject.OU] = \"$signer\"" \
        "$work/vornalith" >/dev/null 2>&1 || fail "vornalith is not signed by vornalith's developer"
    fi
    installed=$("$work/vornalith" install "$work/release.zip") || fail "cannot install the release"
  else
    "$installed" install >/dev/null || fail "cannot put vornalith on the PATH"
  fi

  case ":$PATH:" in
    *":$HOME/.local/bin:"*) ;;
    *) echo 'Add ~/.local/bin to your PATH to run vornalith and kest by name.' ;;
  esac

  if [ $# -gt 0 ]; then
    cleanup
    exec "$installed" up --cloud "$cloud" "$@"
  fi
  printf 'vornalith %s is installed. To add this computer: vornalith up --cloud %s --code <code>\n' \
    "$version" "$cloud"
}

trap cleanup EXIT
trap 'exit 1' HUP INT TERM
main "$@"
