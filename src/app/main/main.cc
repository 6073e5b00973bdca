/*
 * Process entry point that passes the arguments to morwick::app::Main and returns its exit code.
 */
#include "app/command.h"

int main(int argc, char** argv) { return morwick::app::Main(argc, argv); }
