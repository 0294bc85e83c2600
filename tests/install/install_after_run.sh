#!/usr/bin/env bash
# The README's install line after its first command: a fresh clone of the sources' last
# commit, the programs alone built as `./run` builds them (`scripts/build --programs`, which
# does not start the program), then `cmake --install` into a temporary folder, checked as
# check_install.sh checks it (the launcher, the icons, the session bus's activation file, the
# programs and sounds).
# The clone sits in this build's folder, so that the compiler cache, which names the sources
# relative to each tree's own folder, serves its build from this one's.
#   install_after_run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)

command -v git >/dev/null || { echo "SKIPPED: git is missing"; exit 77; }
commit=$(git -C "$src" rev-parse HEAD 2>/dev/null) || { echo "SKIPPED: $src is no git checkout"; exit 77; }

clone=$build/fresh-clone
rm -rf "$clone"
trap 'rm -rf "$clone"' EXIT
git clone --quiet --no-checkout "$src" "$clone"
git -C "$clone" checkout --quiet --detach "$commit"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
start=$SECONDS
"$clone/scripts/build" --programs >"$clone/build.log" 2>&1 || { tail -50 "$clone/build.log"; echo "FAIL: the programs did not build"; exit 1; }
echo "the programs built in $((SECONDS - start)) s"

"$here/check_install.sh" "$clone/build" "$clone/assets/sounds"
