// Forced into every host build of image code: the image's own C library routines get host-unique
// names, so they are the ones under test and never clash with the host C library.
#pragma once
#define memcpy boot_memcpy
#define memmove boot_memmove
#define memset boot_memset
#define memcmp boot_memcmp
#define strcmp boot_strcmp
#define strncmp boot_strncmp
#define strlen boot_strlen
#define strnlen boot_strnlen
#define strstr boot_strstr
#define strchr boot_strchr
#define bcmp boot_bcmp
#define atoi boot_atoi
