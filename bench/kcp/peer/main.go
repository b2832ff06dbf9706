// The independent peer of the KCP benchmark: a server that echoes every stream of every
// session, and a client that writes reproducible bytes on N streams and checks the echo,
// both on Debian's Go KCP and multiplexer packages with the same settings as ours (MTU 1400,
// stream mode, windows of 65535, no-delay off, 10 ms updates, no fast resend, no congestion
// window; multiplexer version 2, 32 KiB frames, 4 MiB session and 1 MiB stream buffers).
//
//	peer server IP:PORT [-default-buffers]
//	peer client IP:PORT BYTES STREAMS
//
// The server prints "LISTEN IP:PORT". The client prints one line:
// "peer: N bytes echoed in S s, R MB/s, cpu C s" (C: CPU seconds of the process) and exits 0 only when every byte
// came back equal.
package main

import (
	"fmt"
	"io"
	"os"
	"strconv"
	"sync"
	"syscall"
	"time"

	// bench/scripts/kcp.sh links the two packages' sources in under these paths.
	kcp "peerdeps/kcp"
	mux "peerdeps/mux"
)

const socketBuffer = 4 << 20 // as deep as ours

func tune(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWindowSize(65535, 65535)
	s.SetNoDelay(0, 10, 0, 1)
	s.SetMtu(1400)
	s.SetACKNoDelay(false)
	s.SetWriteDelay(false)
}

func muxConfig() *mux.Config {
	c := mux.DefaultConfig()
	c.Version = 2
	c.KeepAliveInterval = 10 * time.Second
	c.KeepAliveTimeout = 600 * time.Second
	c.MaxFrameSize = 32768
	c.MaxReceiveBuffer = 4194304
	c.MaxStreamBuffer = 1048576
	return c
}

// Byte i of a stream, a fixed function of i and the stream's seed.
func fill(seed, off uint64, b []byte) {
	for j := range b {
		i := off + uint64(j)
		x := (i/8)*0x9E3779B97F4A7C15 + seed
		x ^= x >> 31
		x *= 0xD6E8FEB86659FD93
		x ^= x >> 32
		b[j] = byte(x >> (8 * (i % 8)))
	}
}

func fatal(f string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "peer: "+f+"\n", a...)
	os.Exit(1)
}

func serve(addr string, defaultBuffers bool) {
	l, err := kcp.ListenWithOptions(addr, nil, 0, 0)
	if err != nil {
		fatal("%v", err)
	}
	if !defaultBuffers {
		_ = l.SetReadBuffer(socketBuffer)
		_ = l.SetWriteBuffer(socketBuffer)
	}
	fmt.Printf("LISTEN %s\n", l.Addr().String())
	os.Stdout.Sync()
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			fatal("%v", err)
		}
		tune(s)
		go func() {
			m, err := mux.Server(s, muxConfig())
			if err != nil {
				s.Close()
				return
			}
			for {
				st, err := m.AcceptStream()
				if err != nil {
					m.Close()
					return
				}
				go func() {
					io.Copy(st, st)
					st.Close()
				}()
			}
		}()
	}
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func client(addr string, total uint64, streams int) {
	s, err := kcp.DialWithOptions(addr, nil, 0, 0)
	if err != nil {
		fatal("%v", err)
	}
	tune(s)
	_ = s.SetReadBuffer(socketBuffer)
	_ = s.SetWriteBuffer(socketBuffer)
	m, err := mux.Client(s, muxConfig())
	if err != nil {
		fatal("%v", err)
	}
	per := total / uint64(streams)
	start := time.Now()
	var wg sync.WaitGroup
	errs := make(chan error, 2*streams)
	for i := 0; i < streams; i++ {
		st, err := m.OpenStream()
		if err != nil {
			fatal("%v", err)
		}
		seed := uint64(i) * 0x1000193
		wg.Add(2)
		go func() {
			defer wg.Done()
			buf := make([]byte, 64*1024)
			for off := uint64(0); off < per; {
				n := uint64(len(buf))
				if per-off < n {
					n = per - off
				}
				fill(seed, off, buf[:n])
				if _, err := st.Write(buf[:n]); err != nil {
					errs <- err
					return
				}
				off += n
			}
		}()
		go func() {
			defer wg.Done()
			buf := make([]byte, 64*1024)
			want := make([]byte, 64*1024)
			for got := uint64(0); got < per; {
				st.SetReadDeadline(time.Now().Add(30 * time.Second))
				n, err := st.Read(buf)
				if err != nil {
					errs <- fmt.Errorf("read after %d bytes: %v", got, err)
					return
				}
				fill(seed, got, want[:n])
				for j := 0; j < n; j++ {
					if buf[j] != want[j] {
						errs <- fmt.Errorf("echo differs at %d", got+uint64(j))
						return
					}
				}
				got += uint64(n)
			}
		}()
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	close(errs)
	for err := range errs {
		fatal("%v", err)
	}
	got := per * uint64(streams)
	fmt.Printf("peer: %d bytes echoed in %.3f s, %.2f MB/s, cpu %.3f s\n", got, secs, float64(got)/secs/1e6, cpuSeconds())
	m.Close()
}

func main() {
	if len(os.Args) >= 3 && os.Args[1] == "server" {
		serve(os.Args[2], len(os.Args) > 3 && os.Args[3] == "-default-buffers")
		return
	}
	if len(os.Args) == 5 && os.Args[1] == "client" {
		total, err1 := strconv.ParseUint(os.Args[3], 10, 64)
		streams, err2 := strconv.Atoi(os.Args[4])
		if err1 != nil || err2 != nil || streams < 1 {
			fatal("BYTES and STREAMS must be numbers")
		}
		client(os.Args[2], total, streams)
		return
	}
	fmt.Fprintln(os.Stderr, "usage: peer server IP:PORT [-default-buffers] | peer client IP:PORT BYTES STREAMS")
	os.Exit(2)
}
