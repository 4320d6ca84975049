// tarvo-ssh-peer: the SSH server the tunnel client is tested against. It accepts one
// authorised Ed25519 client key as the user "tarvo-client", opens only channels of the type
// "tun-l3-v2", checks every frame the client sends strictly, and bridges the packets to a TUN
// device. Switches make it misbehave on purpose, so every failure of the client can be seen.
package main

import (
	"bufio"
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/x509"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unsafe"

	"golang.org/x/crypto/ssh"
)

const (
	channelType = "tun-l3-v2"
	userName    = "tarvo-client"
	minPacket   = 20
	maxPacket   = 2048
	batchLimit  = 32768
)

var (
	listen        = flag.String("listen", "127.0.0.1:2222", "address to listen on")
	hostKeyFile   = flag.String("host-key", "", "PEM private key file; made when missing (empty: a key for this run)")
	hostKeyOut    = flag.String("host-key-out", "", "write the host's public key line here")
	authorizedKey = flag.String("authorized-key", "", "file with the one client key line, read at each attempt")
	tunName       = flag.String("tun", "", "TUN device to bridge packets to (empty: count and drop)")
	echo          = flag.Bool("echo", false, "without -tun: send every packet back to the client")
	misbehave     = flag.String("misbehave", "", "close-channel | eof | bad-length | bad-packet | drop | reject-channel | stall-handshake | other-host-key")
	after         = flag.Duration("misbehave-after", 300*time.Millisecond, "delay after the channel opens before misbehaving")
	requestEvery  = flag.Duration("server-requests", 0, "ask the client for a keepalive@openssh.com reply this often, as an OpenSSH server with ClientAliveInterval does (0: never)")
)

func logf(format string, args ...interface{}) {
	log.Printf("peer: "+format, args...)
}

// ---- keys

func loadOrMakeHostKey(path string) (ssh.Signer, error) {
	if path != "" {
		if data, err := os.ReadFile(path); err == nil {
			return ssh.ParsePrivateKey(data)
		} else if !errors.Is(err, os.ErrNotExist) {
			return nil, err
		}
	}
	_, private, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return nil, err
	}
	if path != "" {
		der, err := x509.MarshalPKCS8PrivateKey(private)
		if err != nil {
			return nil, err
		}
		if err := os.WriteFile(path, pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: der}), 0600); err != nil {
			return nil, err
		}
	}
	return ssh.NewSignerFromKey(private)
}

func publicKeyLine(key ssh.PublicKey) string {
	return strings.TrimSpace(string(ssh.MarshalAuthorizedKey(key)))
}

func authorise(conn ssh.ConnMetadata, key ssh.PublicKey) (*ssh.Permissions, error) {
	if conn.User() != userName {
		logf("auth rejected: user %q", conn.User())
		return nil, fmt.Errorf("unknown user")
	}
	data, err := os.ReadFile(*authorizedKey)
	if err != nil {
		logf("auth rejected: %v", err)
		return nil, err
	}
	allowed, _, _, _, err := ssh.ParseAuthorizedKey(data)
	if err != nil {
		logf("auth rejected: authorised key unreadable: %v", err)
		return nil, err
	}
	if !bytes.Equal(allowed.Marshal(), key.Marshal()) {
		logf("auth rejected: key %s", publicKeyLine(key))
		return nil, fmt.Errorf("key not authorised")
	}
	logf("auth accepted user=%s", conn.User())
	return &ssh.Permissions{}, nil
}

// ---- TUN

type tun struct{ file *os.File }

func openTun(name string) (*tun, error) {
	// A blocking descriptor: the runtime's poller cannot take a TUN device before TUNSETIFF.
	fd, err := syscall.Open("/dev/net/tun", syscall.O_RDWR|syscall.O_CLOEXEC, 0)
	if err != nil {
		return nil, err
	}
	var request [40]byte
	copy(request[:16], name)
	binary.LittleEndian.PutUint16(request[16:], 0x0001|0x1000) // IFF_TUN | IFF_NO_PI
	const tunSetIff = 0x400454ca
	if _, _, errno := syscall.Syscall(syscall.SYS_IOCTL, uintptr(fd), tunSetIff, uintptr(unsafe.Pointer(&request[0]))); errno != 0 {
		syscall.Close(fd)
		return nil, errno
	}
	return &tun{os.NewFile(uintptr(fd), name)}, nil
}

// ---- frames

func checkPacket(packet []byte) error {
	n := len(packet)
	switch {
	case n < minPacket || n > maxPacket:
		return fmt.Errorf("length %d out of range", n)
	case packet[0]>>4 != 4:
		return fmt.Errorf("version %d", packet[0]>>4)
	case packet[0]&0x0f < 5:
		return fmt.Errorf("header length %d", packet[0]&0x0f)
	case int(binary.BigEndian.Uint16(packet[2:4])) != n:
		return fmt.Errorf("total length %d in a frame of %d", binary.BigEndian.Uint16(packet[2:4]), n)
	}
	return nil
}

func frame(packet []byte) []byte {
	out := make([]byte, 2+len(packet))
	binary.BigEndian.PutUint16(out, uint16(len(packet)))
	copy(out[2:], packet)
	return out
}

// ---- sessions

// session is the one open channel the TUN device's packets go to.
type session struct {
	out     chan []byte // wire bytes, already framed
	done    chan struct{}
	rxBytes uint64
	txBytes uint64
}

var (
	activeMu sync.Mutex
	active   *session
)

func setActive(s *session) {
	activeMu.Lock()
	active = s
	activeMu.Unlock()
}

func clearActive(s *session) {
	activeMu.Lock()
	if active == s {
		active = nil
	}
	activeMu.Unlock()
}

func tunReader(device *tun) {
	buffer := make([]byte, 65536)
	for {
		n, err := device.file.Read(buffer)
		if err != nil {
			logf("tun read: %v", err)
			return
		}
		packet := buffer[:n]
		if checkPacket(packet) != nil {
			continue // IPv6 chatter of a new device, or a packet the frame cannot carry
		}
		activeMu.Lock()
		s := active
		activeMu.Unlock()
		if s == nil {
			continue
		}
		select {
		case s.out <- frame(packet):
			atomic.AddUint64(&s.txBytes, uint64(n))
		default: // the client is behind: drop, as a router would
		}
	}
}

// writer sends queued wire bytes, joining what is queued into writes of up to batchLimit.
func (s *session) writer(ch ssh.Channel) {
	batch := make([]byte, 0, batchLimit)
	for {
		select {
		case <-s.done:
			return
		case first := <-s.out:
			batch = append(batch[:0], first...)
		more:
			for len(batch) < batchLimit {
				select {
				case next := <-s.out:
					batch = append(batch, next...)
				default:
					break more
				}
			}
			if _, err := ch.Write(batch); err != nil {
				return
			}
		}
	}
}

// reader checks every frame from the client and hands its packet to the TUN device; a bad
// frame ends the connection.
func (s *session) reader(ch ssh.Channel, device *tun, conn *ssh.ServerConn) {
	in := bufio.NewReaderSize(ch, 65536)
	header := make([]byte, 2)
	for {
		if _, err := io.ReadFull(in, header); err != nil {
			if err != io.EOF {
				logf("channel read: %v", err)
			} else {
				logf("client sent eof")
			}
			return
		}
		n := int(binary.BigEndian.Uint16(header))
		if n == 0 || n > maxPacket {
			logf("bad frame from client: length %d", n)
			conn.Close()
			return
		}
		packet := make([]byte, n)
		if _, err := io.ReadFull(in, packet); err != nil {
			logf("channel read inside a frame: %v", err)
			return
		}
		if err := checkPacket(packet); err != nil {
			logf("bad frame from client: %v", err)
			conn.Close()
			return
		}
		atomic.AddUint64(&s.rxBytes, uint64(n))
		if device == nil && *echo {
			s.out <- frame(packet)
			atomic.AddUint64(&s.txBytes, uint64(n))
		}
		if device != nil {
			if _, err := device.file.Write(packet); err != nil {
				logf("tun write: %v", err)
			}
		}
	}
}

func (s *session) misbehaveLater(ch ssh.Channel, conn *ssh.ServerConn) {
	select {
	case <-s.done:
		return
	case <-time.After(*after):
	}
	logf("misbehaving: %s", *misbehave)
	switch *misbehave {
	case "close-channel":
		ch.Close()
	case "eof":
		ch.CloseWrite()
	case "bad-length":
		s.out <- []byte{0x08, 0x01} // 2049
	case "bad-packet":
		ipv6 := make([]byte, 40)
		ipv6[0] = 0x60
		s.out <- frame(ipv6)
	case "drop":
		conn.Close()
	}
}

func serveChannel(newChannel ssh.NewChannel, conn *ssh.ServerConn, device *tun) {
	ch, requests, err := newChannel.Accept()
	if err != nil {
		logf("channel accept: %v", err)
		return
	}
	go ssh.DiscardRequests(requests)
	logf("channel %s open", channelType)
	s := &session{out: make(chan []byte, 1024), done: make(chan struct{})}
	setActive(s)
	go s.writer(ch)
	if *misbehave != "" {
		go s.misbehaveLater(ch, conn)
	}
	s.reader(ch, device, conn)
	clearActive(s)
	close(s.done)
	ch.Close()
	logf("channel closed rx=%d tx=%d", atomic.LoadUint64(&s.rxBytes), atomic.LoadUint64(&s.txBytes))
}

// logRequests answers the connection's global requests (the client's keepalives) as OpenSSH
// does for types it does not know: with a failure, when a reply is wanted.
func logRequests(requests <-chan *ssh.Request) {
	for request := range requests {
		logf("global request %s want-reply=%v", request.Type, request.WantReply)
		if request.WantReply {
			request.Reply(false, nil)
		}
	}
}

// askForReplies sends the client a want-reply global request every interval until the
// connection ends, one at a time as OpenSSH does, and then says how many were answered.
func askForReplies(conn *ssh.ServerConn, interval time.Duration) {
	ticker := time.NewTicker(interval)
	defer ticker.Stop()
	sent, answered := 0, 0
	for range ticker.C {
		sent++
		if _, _, err := conn.SendRequest("keepalive@openssh.com", true, nil); err != nil {
			break
		}
		answered++
	}
	logf("server requests sent=%d answered=%d", sent, answered)
}

func serveConnection(raw net.Conn, config *ssh.ServerConfig, device *tun) {
	defer raw.Close()
	logf("connection from %s", raw.RemoteAddr())
	if *misbehave == "stall-handshake" {
		io.Copy(io.Discard, raw) // never a word back, until the client gives up
		logf("stalled connection closed by the client")
		return
	}
	conn, channels, requests, err := ssh.NewServerConn(raw, config)
	if err != nil {
		logf("handshake: %v", err)
		return
	}
	defer conn.Close()
	go logRequests(requests)
	if *requestEvery > 0 {
		go askForReplies(conn, *requestEvery)
	}
	for newChannel := range channels {
		if newChannel.ChannelType() != channelType {
			logf("channel type %q rejected", newChannel.ChannelType())
			newChannel.Reject(ssh.UnknownChannelType, "only "+channelType)
			continue
		}
		if *misbehave == "reject-channel" {
			logf("channel %s rejected on purpose", channelType)
			newChannel.Reject(ssh.Prohibited, "not today")
			continue
		}
		go serveChannel(newChannel, conn, device)
	}
	logf("connection closed: %v", conn.Wait())
}

func main() {
	log.SetFlags(log.Lmicroseconds)
	flag.Parse()
	if *authorizedKey == "" {
		log.Fatal("peer: -authorized-key is required")
	}
	hostKey, err := loadOrMakeHostKey(*hostKeyFile)
	if err != nil {
		log.Fatalf("peer: host key: %v", err)
	}
	if *hostKeyOut != "" {
		if err := os.WriteFile(*hostKeyOut, []byte(publicKeyLine(hostKey.PublicKey())+"\n"), 0644); err != nil {
			log.Fatalf("peer: %v", err)
		}
	}
	presented := hostKey
	if *misbehave == "other-host-key" {
		if presented, err = loadOrMakeHostKey(""); err != nil {
			log.Fatalf("peer: %v", err)
		}
	}
	config := &ssh.ServerConfig{PublicKeyCallback: authorise}
	config.AddHostKey(presented)

	var device *tun
	if *tunName != "" {
		if device, err = openTun(*tunName); err != nil {
			log.Fatalf("peer: tun %s: %v", *tunName, err)
		}
		go tunReader(device)
	}
	listener, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatalf("peer: %v", err)
	}
	logf("listening on %s", listener.Addr())
	for {
		raw, err := listener.Accept()
		if err != nil {
			log.Fatalf("peer: accept: %v", err)
		}
		go serveConnection(raw, config, device)
	}
}
