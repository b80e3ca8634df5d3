/*
 * Passes the process arguments to main_entry and returns its exit code.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return zorv::app::main_entry(argc, argv); }
