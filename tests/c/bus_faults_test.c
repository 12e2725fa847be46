/* A bus built by qel_init on a redis-server of this test's own. An event that is not JSON polls back as
   through any other adapter (a JSON string, counted in parse_errors). Once the server is gone, polls
   report the failure with their status code instead of an empty page that looks like the stream's end. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

extern char** environ;

static int free_port(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    CHECK(bind(fd, (struct sockaddr*)&a, sizeof a) == 0);
    CHECK(getsockname(fd, (struct sockaddr*)&a, &len) == 0);
    close(fd);
    return ntohs(a.sin_port);
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);  // the C tests' poll step and pacing (the C++ wait kit is out of reach)
}

int main(void) {
    char port[16];
    snprintf(port, sizeof port, "%d", free_port());
    char* argv[] = {"redis-server", "--bind", "127.0.0.1", "--port", port,        "--save",    "",
                    "--appendonly", "no",     "--dir",     "/tmp",   "--logfile", "/dev/null", NULL};
    pid_t pid;
    if (posix_spawnp(&pid, "redis-server", NULL, NULL, argv, environ) != 0) {
        puts("bus_faults_test: skipped (no redis-server)");
        return 0;
    }

    char config[256];
    snprintf(config, sizeof config, "{\"num_shards\": 2, \"redis\": {\"url\": \"redis://127.0.0.1:%s\"}}", port);
    BusHandle* h = NULL;
    for (int i = 0; i < 200 && h == NULL; ++i) { /* until the server listens (bounded) */
        h = qel_init(config);
        if (h == NULL) sleep_ms(50);
    }
    CHECK(h != NULL);

    const char* text = "plain \"text\"";
    CHECK_EQ_INT(qel_ingest_raw(h, (const uint8_t*)text, (int64_t)strlen(text)), 0);
    CHECK_EQ_INT(qel_flush(h), 0);
    static char out[4096];
    int32_t n = qel_poll(h, "{\"limit\": 10}", out, sizeof out);
    CHECK(n > 0);
    CHECK(strstr(out, "\"events\":[\"plain \\\"text\\\"\"]") != NULL);
    CHECK(strstr(out, "\"parse_errors\":1}") != NULL);

    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);

    CHECK_EQ_INT(qel_poll(h, "{\"limit\": 10}", out, sizeof out), QEL_ERR_POLL_FAILED);
    PollResult r;
    memset(&r, 0, sizeof r);
    CHECK_EQ_INT(qel_poll_ex(h, 10, NULL, &r), QEL_ERR_POLL_FAILED);
    CHECK(r.events == NULL && r.count == 0);
    qel_shutdown(h);
    puts("bus_faults_test: ok");
    return 0;
}
