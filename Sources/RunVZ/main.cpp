/*
 * Passes the command line unchanged to Main::main; when that returns, the process exits with 0.
 */
#include "RunVZ/RunVZ.hpp"

int main(int argc, char** argv) { tesk::runvz::Main::main(argc, argv); }
