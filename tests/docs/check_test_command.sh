#!/usr/bin/env bash
# The README's test command builds and runs the suite whatever the build
# directory's cache held: it turns back on every option the README's
# main-job command turns off, ctest fails when it finds no test, and .ci/run
# runs the same command.
#
#   check_test_command.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
readme=$source_dir/README.md
ci=$source_dir/.ci/run

main=$(grep -m1 -E '^    bash \.ci/deps && ' "$readme" | sed 's/^    //') || true
test_command=$(grep -m1 -E '^    bash \.ci/deps --tests && ' "$readme" | sed 's/^    //') || true
failed=0
fail() {
  echo "$1"
  failed=1
}
[ -n "$main" ] || fail "README.md: no main-job command (a line 'bash .ci/deps && ...')"
[ -n "$test_command" ] || fail "README.md: no test command (a line 'bash .ci/deps --tests && ...')"
if [ -n "$test_command" ]; then
  grep -qxF -- "$test_command" "$ci" || fail ".ci/run does not run the README's test command: $test_command"
  case " $test_command " in
    *" ctest "*"--no-tests=error"*) ;;
    *) fail "the test command's ctest does not fail when it finds no test (--no-tests=error)" ;;
  esac
  for option in $(grep -oE -- '-D[A-Z_]+=OFF' <<<"$main"); do
    on=${option%=OFF}=ON
    case " $test_command " in
      *" $on "*) ;;
      *) fail "the main-job command sets $option, which the test command does not set back ($on)" ;;
    esac
  done
  case " $test_command " in
    *" -DMMF_BUILD_TESTS=ON "*) ;;
    *) fail "the test command does not turn the tests on (-DMMF_BUILD_TESTS=ON)" ;;
  esac
fi
exit $failed
