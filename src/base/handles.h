#pragma once

// Owning handles for the C libraries: every handle is released by its own deleter, on every path.

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <plist/plist.h>
#include <zip.h>

#include <memory>

namespace handles {

struct SshSessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct SshChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct SftpSessionFree {
    void operator()(sftp_session s) const { sftp_free(s); }
};
struct SftpFileClose {
    void operator()(sftp_file f) const { sftp_close(f); }
};
struct SshKeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct ZipDiscard {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
struct SshCharFree {
    void operator()(char *s) const { ssh_string_free_char(s); }
};
struct PlistTextFree {
    void operator()(char *s) const { plist_to_xml_free(s); }
};

using SshSession = std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionFree>;
using SshChannel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, SshChannelFree>;
using SftpSession = std::unique_ptr<std::remove_pointer_t<sftp_session>, SftpSessionFree>;
using SftpFile = std::unique_ptr<std::remove_pointer_t<sftp_file>, SftpFileClose>;
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;
using Zip = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;
// Text that libssh allocated (e.g. a key in base64).
using SshCharString = std::unique_ptr<char, SshCharFree>;
// Text that libplist allocated (e.g. a list converted to XML).
using PlistText = std::unique_ptr<char, PlistTextFree>;

} // namespace handles
