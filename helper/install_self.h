// Installs the running helper executable under a system root: the program,
// its D-Bus activation file and bus policy, then asks the system bus to
// reload its configuration. Run as root by the host's installer (through
// pkexec), or as the sandbox's own user under a sandbox root.
#pragma once

// Returns the process exit status; says why on standard error when it fails.
int installSelf(const char* root);
