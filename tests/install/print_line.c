/* A program as an application writes it against the installed libprtapi, built with
 * pkg-config: prints its argument as one line on printer 1 in a transaction. */
#include <prtapi.h>
#include <stdio.h>
#include <string.h>

static int check(const char* what, uint16_t code) {
    if (code != PRT_OK) fprintf(stderr, "print_line: %s: %u\n", what, code);
    return code == PRT_OK;
}

int main(int argc, char** argv) {
    char line[200];
    if (argc != 2 || strlen(argv[1]) + 3 > sizeof line) {
        fprintf(stderr, "usage: print_line TEXT\n");
        return 2;
    }
    snprintf(line, sizeof line, "%s\r\n", argv[1]);
    uint16_t length = (uint16_t)strlen(line);

    uint32_t h = PRT_INVALID_HANDLE_VALUE;
    if (!check("PrtOpenDevice", PrtOpenDevice(&h, 1, 2000))) return 1;
    /* A printer the driver has never seen reports its power-on reset at the first start
     * (1299); the transaction is held all the same. */
    uint16_t begin = PrtBeginTrans(h, 0);
    int ok = (begin == PRT_POR_WITHOUT_STATUS || check("PrtBeginTrans", begin)) &&
             check("PrtWriteDevice", PrtWriteDevice(h, 1, (const uint8_t*)line, &length));
    ok = check("PrtEndTrans", PrtEndTrans(h)) && ok;
    ok = check("PrtCloseDevice", PrtCloseDevice(h)) && ok;
    return ok ? 0 : 1;
}
