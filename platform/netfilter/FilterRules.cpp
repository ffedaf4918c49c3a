#include "platform/netfilter/FilterRules.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace platform {

namespace {

constexpr const char* chainName = "output";
constexpr std::uint8_t families[] = {NFPROTO_IPV4, NFPROTO_IPV6};

struct Socket {
    mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
    ~Socket()
    {
        if (socket) mnl_socket_close(socket);
    }
};

struct Batch {
    std::vector<char> buffer = std::vector<char>(MNL_SOCKET_BUFFER_SIZE * 4);
    mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buffer.data(), buffer.size());
    std::uint32_t seq = static_cast<std::uint32_t>(std::time(nullptr));
    ~Batch() { mnl_nlmsg_batch_stop(batch); }
    nlmsghdr* next() { return static_cast<nlmsghdr*>(mnl_nlmsg_batch_current(batch)); }
    void advance() { mnl_nlmsg_batch_next(batch); }
};

void addExpression(nftnl_rule* rule, nftnl_expr* expression) { nftnl_rule_add_expr(rule, expression); }

nftnl_expr* ctState()
{
    auto* e = nftnl_expr_alloc("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    return e;
}

nftnl_expr* bitwiseNew()
{
    auto* e = nftnl_expr_alloc("bitwise");
    const std::uint32_t mask = NF_CT_STATE_BIT(IP_CT_NEW), zero = 0;
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, sizeof mask);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
    return e;
}

nftnl_expr* compare(std::uint32_t op, const void* data, std::uint32_t length)
{
    auto* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, length);
    return e;
}

nftnl_expr* metaProtocol()
{
    auto* e = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_L4PROTO);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    return e;
}

nftnl_expr* queueTarget(std::uint16_t queueNumber)
{
    auto* e = nftnl_expr_alloc("target");
    nftnl_expr_set_str(e, NFTNL_EXPR_TG_NAME, "NFQUEUE");
    nftnl_expr_set_u32(e, NFTNL_EXPR_TG_REV, 1);
    // The expression takes ownership of the information block and frees it.
    auto* info = static_cast<xt_NFQ_info_v1*>(std::calloc(1, sizeof(xt_NFQ_info_v1)));
    info->queuenum = queueNumber;
    info->queues_total = 1;
    nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, info, sizeof *info);
    return e;
}

void putTable(Batch& batch, std::uint8_t family, std::uint16_t type, std::uint16_t flags)
{
    auto* table = nftnl_table_alloc();
    nftnl_table_set_str(table, NFTNL_TABLE_NAME, FilterRules::tableName);
    auto* header = nftnl_table_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)), type,
                                               family, flags | NLM_F_ACK, batch.seq++);
    nftnl_table_nlmsg_build_payload(header, table);
    nftnl_table_free(table);
    batch.advance();
}

void putChain(Batch& batch, std::uint8_t family)
{
    auto* chain = nftnl_chain_alloc();
    nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, FilterRules::tableName);
    nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, chainName);
    nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
    nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
    auto* header = nftnl_chain_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)),
                                               NFT_MSG_NEWCHAIN, family, NLM_F_CREATE | NLM_F_ACK, batch.seq++);
    nftnl_chain_nlmsg_build_payload(header, chain);
    nftnl_chain_free(chain);
    batch.advance();
}

void putRule(Batch& batch, std::uint8_t family, std::uint8_t protocol, std::uint16_t queueNumber)
{
    auto* rule = nftnl_rule_alloc();
    nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, FilterRules::tableName);
    nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, chainName);
    nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, family);
    const std::uint32_t zero = 0;
    addExpression(rule, ctState());
    addExpression(rule, bitwiseNew());
    addExpression(rule, compare(NFT_CMP_NEQ, &zero, sizeof zero));
    addExpression(rule, metaProtocol());
    addExpression(rule, compare(NFT_CMP_EQ, &protocol, sizeof protocol));
    addExpression(rule, queueTarget(queueNumber));
    auto* header = nftnl_rule_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)),
                                              NFT_MSG_NEWRULE, family, NLM_F_APPEND | NLM_F_CREATE | NLM_F_ACK,
                                              batch.seq++);
    nftnl_rule_nlmsg_build_payload(header, rule);
    nftnl_rule_free(rule);
    batch.advance();
}

// Sends the batch and reads every acknowledgement; the first error wins.
std::optional<std::string> send(Batch& batch, std::uint32_t firstSeq)
{
    Socket socket;
    if (!socket.socket) return std::string("netlink: ") + std::strerror(errno);
    if (mnl_socket_bind(socket.socket, 0, MNL_SOCKET_AUTOPID) < 0)
        return std::string("netlink bind: ") + std::strerror(errno);
    const auto portid = mnl_socket_get_portid(socket.socket);
    // A batch the kernel aborted may leave acknowledgements out; never wait for them for good.
    timeval limit{2, 0};
    ::setsockopt(mnl_socket_get_fd(socket.socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (mnl_socket_sendto(socket.socket, mnl_nlmsg_batch_head(batch.batch), mnl_nlmsg_batch_size(batch.batch)) < 0)
        return std::string("netlink send: ") + std::strerror(errno);
    std::optional<std::string> error;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // The batch's begin and end messages are not acknowledged.
    std::uint32_t pending = batch.seq - firstSeq - 2;
    while (pending > 0) {
        const ssize_t n = mnl_socket_recvfrom(socket.socket, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!error) error = std::string("netlink receive: ") + std::strerror(errno);
            break;
        }
        FilterRules::readAcknowledgements(buffer.data(), static_cast<std::size_t>(n), portid, pending, error);
    }
    return error;
}

} // namespace

std::optional<std::string> FilterRules::install(std::uint16_t queueNumber)
{
    remove();
    Batch batch;
    const std::uint32_t first = batch.seq;
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)), batch.seq++);
    batch.advance();
    for (auto family : families) {
        putTable(batch, family, NFT_MSG_NEWTABLE, NLM_F_CREATE);
        putChain(batch, family);
        putRule(batch, family, IPPROTO_TCP, queueNumber);
        putRule(batch, family, IPPROTO_UDP, queueNumber);
    }
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)), batch.seq++);
    batch.advance();
    return send(batch, first);
}

void FilterRules::remove()
{
    // One batch per family: a missing table fails its whole batch.
    for (auto family : families) {
        Batch batch;
        const std::uint32_t first = batch.seq;
        nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)), batch.seq++);
        batch.advance();
        putTable(batch, family, NFT_MSG_DELTABLE, 0);
        nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch.batch)), batch.seq++);
        batch.advance();
        (void)send(batch, first);
    }
}

bool FilterRules::installed(int family)
{
    Socket socket;
    if (!socket.socket || mnl_socket_bind(socket.socket, 0, MNL_SOCKET_AUTOPID) < 0) return false;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    auto* table = nftnl_table_alloc();
    nftnl_table_set_str(table, NFTNL_TABLE_NAME, tableName);
    const std::uint8_t nfFamily = family == AF_INET6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    auto* header = nftnl_table_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETTABLE, nfFamily, NLM_F_ACK, 1);
    nftnl_table_nlmsg_build_payload(header, table);
    nftnl_table_free(table);
    if (mnl_socket_sendto(socket.socket, header, header->nlmsg_len) < 0) return false;
    const ssize_t n = mnl_socket_recvfrom(socket.socket, buffer.data(), buffer.size());
    if (n <= 0) return false;
    return tableAnswerFound(buffer.data(), static_cast<std::size_t>(n));
}

namespace {

// An acknowledgement's error (0 or a negated errno value); -EPROTO when it holds none: too
// short for its error, or an error that is no negated errno value (at most 4095).
int errorOf(const nlmsghdr* header)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return -EPROTO;
    int error = 0;
    std::memcpy(&error, NLMSG_DATA(header), sizeof error);
    return error > 0 || error < -4095 ? -EPROTO : error;
}

} // namespace

void FilterRules::readAcknowledgements(const void* buffer, std::size_t size, std::uint32_t portid,
                                       std::uint32_t& pending, std::optional<std::string>& error)
{
    // Not libmnl's walk: it takes a length past 2^31 for a negative one that fits.
    auto remaining = static_cast<int>(size);
    for (auto* header = static_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != NLMSG_ERROR || header->nlmsg_pid != portid) continue;
        const int code = errorOf(header);
        if (code != 0 && !error) error = std::strerror(-code);
        if (pending > 0) --pending;
    }
}

bool FilterRules::tableAnswerFound(const void* buffer, std::size_t size)
{
    const auto* reply = static_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(reply, static_cast<int>(size))) return false;
    if (reply->nlmsg_type == NLMSG_ERROR) return errorOf(reply) == 0;
    return true;
}

} // namespace platform
