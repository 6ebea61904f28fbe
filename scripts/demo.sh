#!/usr/bin/env bash
# Shows the tool at work. Until the virtual camera is wired in, this runs
# the help text and the device listing on this machine.
set -u
bin=build/release/src/lumograb
echo "\$ lumograb -help"
"$bin" -help
echo "(exit status $?)"
echo "\$ lumograb -l"
"$bin" -l
echo "(exit status $?)"
