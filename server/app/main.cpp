#include "server/app/program.hpp"

int main(int argc, char** argv) { return Halyard::Relay::Program::Main(argc, argv); }
