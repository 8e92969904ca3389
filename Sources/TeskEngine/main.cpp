#include "TeskEngine/Main.hpp"

int main(int argc, char** argv) { return tesk::Main::main(argc, argv); }
