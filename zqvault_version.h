#ifndef ZQVAULT_VERSION_H
#define ZQVAULT_VERSION_H

// The one place the version of zqvault is written: the module, the
// command-line tool and the Debian packages all take it from here.
#define ZQVAULT_VERSION "3.0.0"

#endif
