#!/usr/bin/env bash
# Regenerates the interface screenshots in docs/screenshots/ from the interface tests, which render
# every state of the floating indicator, the onboarding and the settings on a private Xvfb display.
# Usage: scripts/screenshots.sh [BUILD_DIR]   (default: build, configured with -DPARLAVO_BUILD_APP=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tests=(app_FloatingIndicatorViewTest app_OnboardingViewTest app_SettingsViewTest)
cmake --build "$build" --target "${tests[@]}"
rm -f docs/screenshots/*.png
for test in "${tests[@]}"; do
  PARLAVO_SCREENSHOTS_DIR="$PWD/docs/screenshots" "$build/tests/$test" --gtest_brief=1
done
ls docs/screenshots
