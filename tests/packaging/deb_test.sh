#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it the way a user
# meets it: its control fields and files, lintian, then (as root) installed
# with apt-get, boardctl run against the installed boardsim, and removed
# again so that the machine is left as it was.
# Usage: deb_test.sh BUILD_DIR. Exit status 77: skipped (the reason printed).
set -euo pipefail

# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"
build=$(realpath "$1")

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps installs it)"
done

work=$(mktemp -d)
installed_here=0
cleanup() {
  if ((installed_here)); then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 boardctl >/dev/null 2>&1 ||
      echo "WARNING: could not remove the boardctl package again"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  fail "cpack could not build the package:"$'\n'"$(cat "$work/cpack.log")"
debs=("$work"/boardctl_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no boardctl_*.deb"
deb=${debs[0]}
echo "built $(basename "$deb")"

# The package carries the version the tool prints.
tool_version=$("$build/boardctl" -v | sed -n 's/.* Version \([^[:space:]]*\).*/\1/p')
[[ -n $tool_version ]] || fail "boardctl -v printed no version"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == boardctl ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$tool_version" ]] ||
  fail "package version '$(field Version)', boardctl -v says '$tool_version'"
[[ $(field Maintainer) == *?" <"?*@?*">" ]] || fail "Maintainer '$(field Maintainer)' is no name <address>"
[[ $(field Maintainer) != *@example.* ]] || fail "Maintainer '$(field Maintainer)' is a placeholder"
[[ $(field Description) == *$'\n'* ]] || fail "Description has no long text"
depends=$(field Depends)
for library in libc6 libstdc++6 libnettle8 libgnutls30 python3; do
  [[ $depends == *"$library "* || $depends == *"$library,"* || $depends == *"$library" ]] ||
    fail "Depends '$depends' lacks $library (dpkg-shlibdeps should compute it)"
done

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
# boardline's man page and completion go with it once the tree has them.
root=$(cd "$(dirname "$0")/../.." && pwd)
extra=()
[[ ! -e $root/docs/man/boardline.1 ]] || extra+=(./usr/share/man/man1/boardline.1.gz)
[[ ! -e $root/completion/boardline.bash ]] || extra+=(./usr/share/bash-completion/completions/boardline)
for path in ./usr/bin/boardctl ./usr/bin/boardsim ./usr/share/man/man1/boardctl.1.gz \
  ./usr/share/man/man1/boardsim.1.gz ./usr/share/bash-completion/completions/boardctl \
  ./usr/share/doc/boardctl/copyright ./usr/bin/boardline \
  ./usr/lib/python3/dist-packages/boardctl/__init__.py \
  ./usr/lib/python3/dist-packages/boardctl/page_assets/{index.html,page.js,page.css} \
  "${extra[@]}"; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done

# The licence, in Debian's machine-readable copyright format: the format
# line, and every file of the package under the MIT (Expat) licence, whose
# text is given.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/boardctl/copyright)
[[ $(head -n 1 <<<"$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "the copyright file does not open with the machine-readable format line"
files_paragraph=$(awk '/^Files: \*$/ { on = 1 } on && /^$/ { exit } on' <<<"$copyright")
grep -qx 'License: Expat' <<<"$files_paragraph" || fail "the copyright file puts Files: * under no Expat licence"
grep -qx 'Copyright: 2026 The boardctl developers' <<<"$files_paragraph" ||
  fail "the copyright file names no copyright holder for Files: *"
grep -qx ' Permission is hereby granted, free of charge, to any person obtaining a copy' <<<"$copyright" ||
  fail "the copyright file lacks the licence text"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  grep -v '^running with root privileges' "$work/lintian.log" || true
  ! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"
else
  echo "lintian is not installed: the package was not linted"
fi

[[ $(id -u) -eq 0 ]] || skip "not root: the package was built and checked but not installed"
! dpkg -s boardctl >/dev/null 2>&1 || skip "a boardctl package is installed already; not replacing it"

installed_here=1
apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
  fail "apt-get install failed:"$'\n'"$(cat "$work/apt.log")"

out=$(/usr/bin/boardctl -v) || fail "installed boardctl -v failed: $out"
[[ $out == *"Version $tool_version"* ]] || fail "installed boardctl -v printed: $out"
out=$(/usr/bin/boardsim -- /usr/bin/boardctl -c "{port}" -q "WAIT 0" 2>&1) ||
  fail "the installed boardctl failed against the installed boardsim:"$'\n'"$out"
[[ $out == *"Wait 0 ms"* ]] || fail "the job against boardsim printed:"$'\n'"$out"
# The Python face and boardline, from the package alone: the system's python3
# imports the installed module (not the source tree's), and boardline runs.
out=$(cd / && /usr/bin/python3 -c 'import boardctl; print(boardctl.__file__, boardctl.__version__)') ||
  fail "the system's python3 cannot import boardctl: $out"
[[ $out == "/usr/lib/python3/dist-packages/boardctl/__init__.py $tool_version" ]] ||
  fail "import boardctl found: $out"
out=$(/usr/bin/boardline --help 2>&1) || fail "the installed boardline --help failed: $out"
[[ $out == *PLAN* ]] || fail "the installed boardline --help printed: $out"
# A slimmed-down system may tell dpkg to leave man pages out.
if grep -Rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
  echo "dpkg leaves man pages out on this system: man not checked"
elif command -v man >/dev/null; then
  for page in boardctl boardsim; do
    [[ $(man -w $page 2>&1) == /usr/share/man/man1/$page.1.gz ]] || fail "man -w $page: $(man -w $page 2>&1)"
  done
fi
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  # bash-completion finds the file by the command's name, on first use.
  registered=$(bash --norc -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader boardctl; complete -p boardctl')
  [[ $registered == "complete -F _boardctl boardctl" ]] ||
    fail "bash-completion did not load the installed completion: $registered"
fi

apt-get purge -y -qq -o DPkg::Lock::Timeout=300 boardctl >"$work/apt.log" 2>&1 ||
  fail "apt-get purge failed:"$'\n'"$(cat "$work/apt.log")"
installed_here=0
! dpkg -s boardctl >/dev/null 2>&1 || fail "boardctl is still installed after the purge"
[[ ! -e /usr/bin/boardctl && ! -e /usr/bin/boardsim && ! -e /usr/bin/boardline &&
  ! -e /usr/lib/python3/dist-packages/boardctl ]] || fail "files are left after the purge"
echo "installed, ran boardctl $tool_version against the installed boardsim, removed again"
