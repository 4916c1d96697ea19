/*
 * Hands the command line to rvffs_main and exits with its status.
 */
#include "app/lifecycle.h"

int main(int argc, char** argv)
{
    return rvffs_main(argc, argv);
}
