// The baseline for the install run: a minimal libcurl program that fetches a list of files, one
// fresh easy handle per file, and writes each to its own file.
//   curl_fetch_files URL_PREFIX LIST_FILE OUT_DIR
// LIST_FILE holds one relative path per line ("/" separators). The proxy comes from http_proxy, as
// for the installer. Prints "seconds S files N" for the fetch loop alone.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: curl_fetch_files URL_PREFIX LIST_FILE OUT_DIR\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const std::filesystem::path outDir = argv[3];
    std::vector<std::string> paths;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            paths.push_back(line);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) {
        const std::filesystem::path target = outDir / path;
        std::filesystem::create_directories(target.parent_path());
        std::FILE* file = std::fopen(target.c_str(), "wb");
        if (!file) {
            std::fprintf(stderr, "cannot create %s\n", target.c_str());
            return 1;
        }
        CURL* easy = curl_easy_init();
        const std::string url = prefix + "/" + path;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
        const CURLcode code = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        std::fclose(file);
        if (code != CURLE_OK || status != 200) {
            std::fprintf(stderr, "%s: %s, status %ld\n", url.c_str(), curl_easy_strerror(code), status);
            return 1;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    curl_global_cleanup();
    std::printf("seconds %.6f files %zu\n", elapsed.count(), paths.size());
    return 0;
}
