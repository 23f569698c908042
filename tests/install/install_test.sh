#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what lands there: the
# program runs, and the manual page is the source's and renders with its
# sections. Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2

prefix=$(mktemp -d "${TMPDIR:-/tmp}/korven-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

unset DESTDIR
"${KORVEN_CMAKE:-cmake}" --install "$build" --prefix "$prefix" >/dev/null

program="$prefix/bin/korven"
page="$prefix/share/man/man1/korven.1"

# The program: executable, and it runs from its new place (no argument gives
# the help text and status 2).
if [[ ! -f "$program" || ! -x "$program" ]]; then
    fail "bin/korven is missing or not executable"
else
    status=0
    output=$("$program" </dev/null 2>&1) || status=$?
    [[ $status -eq 2 ]] || fail "bin/korven without an argument exited $status, not 2"
    grep -qF "Usage: korven [OPTION]... MODULE..." <<<"$output" || fail "bin/korven without an argument did not show the usage line"
fi

# The page: the source's own file, free of roff warnings, with a NAME line
# that whatis can index.
if [[ ! -f "$page" ]]; then
    fail "share/man/man1/korven.1 is missing"
    exit 1
fi
cmp -s "$page" "$source/doc/korven.1" || fail "the installed page differs from doc/korven.1"
warnings=$(groff -man -ww -z "$page" 2>&1) || true
[[ -z "$warnings" ]] || fail "groff warns about the page: $warnings"
whatis=$(lexgrog "$page" 2>&1) || fail "lexgrog cannot read the NAME section: $whatis"
grep -qF '"korven - ' <<<"$whatis" || fail "the NAME section does not name korven: $whatis"

rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b) || fail "man -l failed"
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" PROMISES ENVIRONMENT EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$rendered" || fail "the rendered page has no $section section"
done
while IFS= read -r line; do
    (( ${#line} <= 80 )) || fail "a rendered line is wider than 80 columns: $line"
done <<<"$rendered"

# What the sections must say.
section() {  # the rendered text from heading $1 to the next heading
    awk -v want="$1" '/^[A-Z][A-Z ]*$/ { inside = ($0 == want); next } inside' <<<"$rendered"
}
synopsis=$(section SYNOPSIS)
for form in "korven [OPTION]... MODULE..." "korven --help | -h" "korven --version | -V"; do
    grep -qF -- "$form" <<<"$synopsis" || fail "SYNOPSIS lacks \"$form\""
done
statuses=$(section "EXIT STATUS" | awk '/^       [0-9]+ / { print $1 }' | tr '\n' ' ')
[[ $statuses == "0 1 2 3 100 101 " ]] || fail "EXIT STATUS lists \"$statuses\", not 0 1 2 3 100 101"
environment=$(section ENVIRONMENT)
for variable in NO_COLOR TERM; do
    grep -q "^       $variable" <<<"$environment" || fail "ENVIRONMENT does not describe $variable"
done
examples=$(section EXAMPLES)
grep -qF -- "-print0 |" <<<"$examples" || fail "EXAMPLES has no find -print0 pipeline"
grep -qF -- "xargs -0 -n1 -P8 korven" <<<"$examples" || fail "EXAMPLES has no xargs -0 -n1 -P8 korven"

# The survey beside it, with its own page; --apply finds the korven beside it.
survey="$prefix/bin/korven-survey"
survey_page="$prefix/share/man/man1/korven-survey.1"
if [[ ! -x "$survey" ]]; then
    fail "bin/korven-survey is missing or not executable"
else
    [[ $("$survey" --version) == "korven-survey "* ]] || fail "bin/korven-survey --version does not name it"
    empty=$(mktemp -d "${TMPDIR:-/tmp}/korven-install-empty.XXXXXX")
    "$survey" --apply "$empty" >/dev/null 2>&1 || fail "bin/korven-survey --apply does not find bin/korven"
    rmdir "$empty"
fi
if [[ ! -f "$survey_page" ]]; then
    fail "share/man/man1/korven-survey.1 is missing"
else
    cmp -s "$survey_page" "$source/doc/korven-survey.1" || fail "the installed survey page differs from doc/korven-survey.1"
    warnings=$(groff -man -ww -z "$survey_page" 2>&1) || true
    [[ -z "$warnings" ]] || fail "groff warns about the survey page: $warnings"
    lexgrog "$survey_page" 2>&1 | grep -qF '"korven-survey - ' || fail "the survey page's NAME section does not name it"
fi

if ((failures > 0)); then
    exit 1
fi
echo "installed and checked: bin/korven, bin/korven-survey, share/man/man1/korven.1, share/man/man1/korven-survey.1"
