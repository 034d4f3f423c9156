/*
 * Hands the parsed options to `run`, whose result becomes the exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return quistal::app::run(quistal::app::parse_run_options(argc, argv)); }
