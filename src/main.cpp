/*
 * main.cpp - the program's entry point; start-up lives in startup.cpp.
 */
#include "startup.h"

int
main(int argc, char **argv)
{
    return startup_main(argc, argv);
}
