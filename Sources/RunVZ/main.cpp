#include "RunVZ/RunVZ.hpp"

int main(int argc, char** argv) { tesk::Main::main(argc, argv); }
