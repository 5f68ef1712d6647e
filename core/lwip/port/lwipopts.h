/* lwIP options of the core's user-space stack: one event loop owns the
 * stack (NO_SYS). Control blocks and segments come from fixed pools (the
 * loop is their only user); packet buffers come from the C heap, because
 * the pump allocates input buffers on its own thread. TCP windows are
 * scaled for bulk transfers. Checksums are computed while copying, with a
 * word-at-a-time sum, and not checked on input: every packet comes from
 * our own adapter, whose host stack made it. */
#ifndef BRIMO_LWIPOPTS_H
#define BRIMO_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

#define MEM_LIBC_MALLOC 1
/* Segment-size buffers come from a cache of our own (netstack_loop.cpp). */
#define mem_clib_malloc brimo_lwip_malloc
#define mem_clib_calloc brimo_lwip_calloc
#define mem_clib_free brimo_lwip_free
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
#define MEM_SIZE (4 * 1024 * 1024)

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 256
#define IP_DEFAULT_TTL 64

/* Pools: every element is touched once at start, so these sizes are
 * resident memory (about 2 MB). 4096 connections (TIME_WAIT ones are
 * recycled first when they run out), a listener per destination port in
 * use (past 1024 ports the one that took no connection for longest goes:
 * one per possible port would hold 3 MB), and
 * segments for many fast flows; bulk data leaves the last eighth to
 * connections with little queued and to handshakes and FINs, and a
 * connection that finds no room waits in line for the segments the next
 * acknowledgements free. */
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_PCB_LISTEN 1024
#define MEMP_NUM_TCP_SEG 16384
#define MEMP_NUM_UDP_PCB 16
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_PBUF 8192
#define MEMP_NUM_REASSDATA 256
#define MEMP_NUM_FRAG_PBUF 256
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 8)
#define PBUF_POOL_SIZE 64
#define PBUF_POOL_BUFSIZE 1600
/* Received data lives in heap pbufs, not in the (small) pbuf pool. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (512 * 1024)
/* What the stack holds toward a host socket: a download's data in flight,
   which must cover the round trip through the adapter's two threads on a
   busy machine (with 512 KiB a download moved about 0.7 of what 1 MiB lets it).
   Every ACK walks the list of segments in flight (lwIP keeps no tail), so
   more costs the reader per ACK: 2 MiB made each packet dearer and
   downloads slower again. */
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (1024 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 1024
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_KEEPALIVE 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_OVERSIZE TCP_MSS

#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_ICMP 0
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_CHKSUM brimo_lwip_chksum
#define LWIP_CHKSUM_COPY(dst, src, len) brimo_lwip_chksum_copy((dst), (src), (len))

// Only the pools' counts: data may not take the last TCP segments.
#define LWIP_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define ICMP_STATS 0
#define IGMP_STATS 0
#define UDP_STATS 0
#define TCP_STATS 0
#define MEM_STATS 0
#define SYS_STATS 0
#define IP6_STATS 0
#define ICMP6_STATS 0
#define IP6_FRAG_STATS 0
#define MLD6_STATS 0
#define ND6_STATS 0
#define MIB2_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_DEBUG 0
#define LWIP_PERF 0

#endif
