// mjframe: command-line front end of the library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mjframe.h"

namespace {

const char* result_name(int32_t rc) {
    switch (rc) {
        case DEC_OK: return "DEC_OK";
        case DEC_ERR_SAMPLING: return "DEC_ERR_SAMPLING";
        case DEC_ERR_STREAM: return "DEC_ERR_STREAM";
        case DEC_ERR_MEMORY: return "DEC_ERR_MEMORY";
        case DEC_ERR_FAST_PATH: return "DEC_ERR_FAST_PATH";
        default: return "unknown";
    }
}

int info(const std::vector<std::string>& inputs) {
    int status = 0;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot open\n", path.c_str());
            status = 1;
            continue;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        int32_t size = 0, height = 0, width = 0, r1 = 0, r2 = 0, mode = 0;
        const int32_t rc = get_frame_properties(static_cast<int32_t>(data.size()), data.data(),
                                                &size, &height, &width, &r1, &r2, &mode);
        if (rc != DEC_OK) {
            std::printf("%s: refused, %s\n", path.c_str(), result_name(rc));
            status = 1;
            continue;
        }
        std::printf("%s: %dx%d %s, output buffer %d bytes\n", path.c_str(), width, height,
                    mode == 0 ? "4:2:0" : "4:2:2", size);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mjframe: decode Motion-JPEG frames"};
    app.require_subcommand(1);
    std::vector<std::string> inputs;
    auto* info_cmd = app.add_subcommand("info", "report the properties of frames");
    info_cmd->add_option("INPUT", inputs, "JPEG frames")->required();
    CLI11_PARSE(app, argc, argv);
    if (info_cmd->parsed()) return info(inputs);
    return 0;
}
