// h3client: an HTTP/3 client on quic-go for the integration tests and the
// benchmark. It talks to loopback servers only and every mode is bounded.
//
//	h3client get URL OUT [Name: value ...]  status and fields as JSON, body to OUT
//	                                        (H3CLIENT_PAUSE_MS: pause after the first piece)
//	h3client streams ADDR N                 opens up to N streams at once, prints how many
//	h3client hold ADDR SECONDS              holds an idle connection, prints how it ended
//	h3client load URL CONNS SECONDS MAX     requests/s over CONNS connections, at most MAX
//	h3client idle URL N SECONDS             N connections, one request each, then held idle
package main

import (
	"context"
	"crypto/tls"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func tlsConfig() *tls.Config {
	return &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "h3client: "+format+"\n", args...)
	os.Exit(1)
}

func get(url, out string, fields []string) {
	rt := &http3.RoundTripper{TLSClientConfig: tlsConfig(), DisableCompression: true,
		QuicConfig: &quic.Config{HandshakeIdleTimeout: 5 * time.Second, MaxIdleTimeout: 10 * time.Second}}
	defer rt.Close()
	req, err := http.NewRequest("GET", url, nil)
	if err != nil {
		fail("%v", err)
	}
	for _, f := range fields {
		kv := strings.SplitN(f, ":", 2)
		if len(kv) == 2 {
			req.Header.Set(strings.TrimSpace(kv[0]), strings.TrimSpace(kv[1]))
		}
	}
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()
	resp, err := rt.RoundTrip(req.WithContext(ctx))
	if err != nil {
		fail("%v", err)
	}
	defer resp.Body.Close()
	f, err := os.Create(out)
	if err != nil {
		fail("%v", err)
	}
	defer f.Close()
	if ms, _ := strconv.Atoi(os.Getenv("H3CLIENT_PAUSE_MS")); ms > 0 && ms <= 10000 {
		// A slow reader: the rest of the body arrives while it sleeps.
		buf := make([]byte, 1024)
		n, err := resp.Body.Read(buf)
		if n > 0 {
			f.Write(buf[:n])
			f.Sync()
		}
		if err != nil && err != io.EOF {
			fail("body: %v", err)
		}
		time.Sleep(time.Duration(ms) * time.Millisecond)
	}
	if _, err := io.Copy(f, resp.Body); err != nil {
		fail("body: %v", err)
	}
	headers := map[string][]string{}
	for k, v := range resp.Header {
		headers[strings.ToLower(k)] = v
	}
	if resp.ContentLength >= 0 {
		headers["content-length"] = []string{strconv.FormatInt(resp.ContentLength, 10)}
	}
	subject := ""
	if resp.TLS != nil && len(resp.TLS.PeerCertificates) > 0 {
		subject = resp.TLS.PeerCertificates[0].Subject.CommonName
	}
	json.NewEncoder(os.Stdout).Encode(map[string]interface{}{
		"status": resp.StatusCode, "proto": resp.Proto, "headers": headers, "cert": subject})
}

// Opens streams without waiting until the server's limit stops it.
func streams(addr string, n int) {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, addr, tlsConfig(), &quic.Config{})
	if err != nil {
		fail("%v", err)
	}
	defer conn.CloseWithError(0, "")
	opened := 0
	for ; opened < n; opened++ {
		if _, err := conn.OpenStream(); err != nil {
			break
		}
	}
	fmt.Println(opened)
}

// Holds a connection without requests; prints "closed" when the server
// ended it first, "held" when the time ran out.
func hold(addr string, seconds float64) {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, addr, tlsConfig(),
		&quic.Config{MaxIdleTimeout: 60 * time.Second})
	if err != nil {
		fail("%v", err)
	}
	select {
	case <-conn.Context().Done():
		fmt.Println("closed")
	case <-time.After(time.Duration(seconds * float64(time.Second))):
		fmt.Println("held")
		conn.CloseWithError(0, "")
	}
}

func idle(url string, n int, seconds float64) {
	var rts []*http3.RoundTripper
	for i := 0; i < n; i++ {
		rt := &http3.RoundTripper{TLSClientConfig: tlsConfig(),
			QuicConfig: &quic.Config{MaxIdleTimeout: 120 * time.Second, KeepAlivePeriod: 5 * time.Second}}
		resp, err := (&http.Client{Transport: rt, Timeout: 10 * time.Second}).Get(url)
		if err != nil {
			fail("%v", err)
		}
		io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
		rts = append(rts, rt)
	}
	fmt.Println("open", len(rts))
	time.Sleep(time.Duration(seconds * float64(time.Second)))
	for _, rt := range rts {
		rt.Close()
	}
}

func load(url string, conns int, seconds float64, max int64) {
	var done, failed int64
	deadline := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	var wg sync.WaitGroup
	start := time.Now()
	for c := 0; c < conns; c++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			rt := &http3.RoundTripper{TLSClientConfig: tlsConfig(), DisableCompression: true}
			defer rt.Close()
			client := &http.Client{Transport: rt, Timeout: 10 * time.Second}
			for time.Now().Before(deadline) && atomic.LoadInt64(&done) < max {
				resp, err := client.Get(url)
				if err != nil {
					atomic.AddInt64(&failed, 1)
					continue
				}
				io.Copy(io.Discard, resp.Body)
				resp.Body.Close()
				if resp.StatusCode == 200 {
					atomic.AddInt64(&done, 1)
				} else {
					atomic.AddInt64(&failed, 1)
				}
			}
		}()
	}
	wg.Wait()
	elapsed := time.Since(start).Seconds()
	fmt.Printf("{\"requests\": %d, \"failed\": %d, \"seconds\": %.3f, \"rps\": %.1f}\n",
		done, failed, elapsed, float64(done)/elapsed)
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: get URL OUT [fields] | streams ADDR N | load URL CONNS SECONDS MAX")
	}
	switch os.Args[1] {
	case "get":
		if len(os.Args) < 4 {
			fail("get URL OUT [Name: value ...]")
		}
		get(os.Args[2], os.Args[3], os.Args[4:])
	case "streams":
		n, _ := strconv.Atoi(os.Args[3])
		streams(os.Args[2], n)
	case "hold":
		secs, _ := strconv.ParseFloat(os.Args[3], 64)
		hold(os.Args[2], secs)
	case "idle":
		n, _ := strconv.Atoi(os.Args[3])
		secs, _ := strconv.ParseFloat(os.Args[4], 64)
		idle(os.Args[2], n, secs)
	case "load":
		conns, _ := strconv.Atoi(os.Args[3])
		secs, _ := strconv.ParseFloat(os.Args[4], 64)
		max, _ := strconv.ParseInt(os.Args[5], 10, 64)
		load(os.Args[2], conns, secs, max)
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
