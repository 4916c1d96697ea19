// Start-up, the FUSE loop and the teardown of the process.
#pragma once

// Runs the whole process with the given command line; returns the exit status.
int rvffs_main(int argc, char** argv);
