/* The least a libcurl client can do for the package download, for scale beside curl(1): one easy
 * transfer with libcurl's own piece size, each piece written whole with write(2) as it comes.
 *
 *     download_floor OUT URL [HEADER...]
 */
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static size_t take(char *data, size_t size, size_t n, void *user) {
    const int fd = *(int *)user;
    size_t done = 0;
    (void)size;
    while (done < n) {
        const ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        done += (size_t)w;
    }
    return n;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: download_floor OUT URL [HEADER...]\n");
        return 2;
    }
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    CURL *easy = curl_easy_init();
    struct curl_slist *headers = NULL;
    for (int i = 3; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
    curl_easy_setopt(easy, CURLOPT_URL, argv[2]);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) fprintf(stderr, "download_floor: %s\n", curl_easy_strerror(rc));
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return close(fd) == 0 && rc == CURLE_OK ? 0 : 1;
}
