/* Preload for the portal benchmark: keeps the CP936 iconv modules loaded, to show what reopening them costs. */
#include <iconv.h>

__attribute__((constructor)) static void keepGconvLoaded(void) {
    /* Never closed: while one descriptor is open glibc keeps the module mapped. */
    (void)iconv_open("UTF-16LE", "CP936");
    (void)iconv_open("CP936", "UTF-32LE");
    (void)iconv_open("UTF-32LE", "CP936");
}
