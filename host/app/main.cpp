/*
 * Hands the program's arguments to entry_point, whose result becomes the exit status.
 */
#include <zelvor/app/run.hpp>

int main(int argc, char** argv) { return zelvor::app::entry_point(argc, argv); }
