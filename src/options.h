// The command line: the tool's only configuration.
#pragma once

namespace lumograb {

// Fills the settings from argv. 0: run on; -1: end the program (help text
// shown, device listing done, or a bad argument).
int process_cmdline(int argc, char **argv);
void print_help();

} // namespace lumograb
