/*
 * Hands the command line to Main::main and returns its status.
 */
#include "TeskEngine/Main.hpp"

int main(int argc, char** argv) { return tesk::cli::Main::main(argc, argv); }
