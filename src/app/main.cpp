/*
 * Hands the command line to pageloom::app::Main and returns its result as the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return pageloom::app::Main(argc, argv); }
