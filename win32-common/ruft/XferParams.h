// The transfer settings that go with every RUFT transfer order: ports, rates, policy, session
// options and the texts tvcp receives in its environment. The defaults are those the RUFT manager
// uses for an order that comes without settings; a copy (each manager job keeps one) holds every
// field, the pattern list included. Rates are in the unit tvcp takes for -l and -m.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct XferParams {
    uint16_t tcp_port = 22;
    uint16_t udp_port = 33001;
    uint64_t target_rate = 10000;
    uint64_t min_rate = 0;
    bool w_flag = false;
    // 0: no encryption.
    int32_t encryption = 1;
    // 0 fixed, 1 high, 2 fair, 3 low.
    int32_t policy = 2;
    bool d_flag = false;
    int32_t k_option = 2;
    std::string token;
    std::string cookie;
    std::string file_passphrase;
    bool precalculate_job_size = false;
    std::string L_option_path;
    std::string R_option_path;
    uint32_t Z_option = 0;
    uint32_t X_option = 0;
    uint32_t write_block_size = 0;
    uint32_t read_block_size = 0;
    bool p_flag = false;
    bool keepalive = false;
    bool preserve_uid = false;
    bool preserve_gid = false;
    bool skip_special_files = false;
    bool remove_empty_directories = false;
    bool remove_after_transfer = false;
    // 1 never, 2 always, 3 diff, 4 older, 5 diff and older.
    int32_t overwrite = 3;
    // 1 text, 2 none.
    int32_t file_manifest = 2;
    std::string file_manifest_path;
    uint32_t retry_timeout = 0;
    std::vector<std::string> E_option_patterns;
    std::string src_base;
    std::string destination_root;
};
