/* The lower yardstick of the start-up benchmark: a loopback HTTP server in plain C on the C
 * library alone. It prints "listening on PORT" and answers each request (head and body read
 * whole) with 200 and "{}", one connection at a time. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static int answer(int fd) {
    char buf[65536];
    size_t used = 0;
    char *end = NULL;
    while (!end) {
        if (used == sizeof buf - 1) return -1;
        ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
        if (n <= 0) return -1;
        used += (size_t)n;
        buf[used] = 0;
        end = strstr(buf, "\r\n\r\n");
    }
    size_t body = 0;
    for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, "Content-Length:", 15) == 0) body = strtoul(line + 17, NULL, 10);
    }
    size_t have = used - (size_t)(end + 4 - buf);
    while (have < body) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        have += (size_t)n;
    }
    static const char reply[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    return write(fd, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : -1;
}

int main(void) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return 1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(server, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(server, 16) != 0 ||
        getsockname(server, (struct sockaddr *)&addr, &len) != 0)
        return 1;
    printf("listening on %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(server, NULL, NULL);
        if (fd < 0) continue;
        answer(fd);
        close(fd);
    }
}
