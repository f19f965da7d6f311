#!/usr/bin/env bash
# scripts/install-deps on an account without root and without sudo: it names
# the missing packages to ask an administrator for and exits 2, installing
# nothing. The machine's own tools are stood in for: dpkg-query says nothing
# is installed, id says the account is not root, and no sudo is on the PATH.
#   install_deps_test.sh SOURCE_DIR
set -euo pipefail
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$fake/id"
chmod +x "$fake/dpkg-query" "$fake/id"
ln -s "$(command -v grep)" "$fake/grep"
status=0
said=$(PATH="$fake" "$(command -v bash)" "$1/scripts/install-deps" 2>&1) || status=$?
if [ "$status" -ne 2 ]; then
    echo "exit code $status, not 2: $said"
    exit 1
fi
for words in "needs root" "Ask an administrator" "apt-get install" "qt6-base-dev"; do
    if [[ $said != *"$words"* ]]; then
        echo "does not say \"$words\": $said"
        exit 1
    fi
done
echo "install-deps without root or sudo names the packages and exits 2"
