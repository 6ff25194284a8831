#include "platform/shell.hpp"

int main(int argc, char** argv) { return quorin::platform::run(argc, argv); }
