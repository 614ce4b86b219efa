package main

// Run with: GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= go test . (in this folder).

import (
	"net/http"
	"net/http/httptest"
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

// A handler that answers its URL's query after release closes, counting its runs per URL.
type gated struct {
	release chan struct{}
	entered chan string
	runs    sync.Map // URL -> *int32
	panics  bool
}

func (g *gated) serve(w http.ResponseWriter, r *http.Request) {
	n, _ := g.runs.LoadOrStore(r.URL.RequestURI(), new(int32))
	atomic.AddInt32(n.(*int32), 1)
	g.entered <- r.URL.RequestURI()
	<-g.release
	if g.panics {
		panic("read failed")
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(http.StatusTeapot)
	w.Write([]byte(`{"q":"` + r.URL.RawQuery + `"}`))
}

func (g *gated) count(url string) int32 {
	n, ok := g.runs.Load(url)
	if !ok {
		return 0
	}
	return atomic.LoadInt32(n.(*int32))
}

type answer struct {
	status int
	ctype  string
	body   string
}

// get runs one request through h, recovering a panic as net/http's server does.
func get(h http.HandlerFunc, url string) answer {
	w := httptest.NewRecorder()
	func() {
		defer func() { recover() }()
		h(w, httptest.NewRequest("GET", url, nil))
	}()
	return answer{w.Code, w.Header().Get("Content-Type"), w.Body.String()}
}

func TestRequestsUnderWayShareOneRunPerURL(t *testing.T) {
	cases := []struct {
		name   string
		urls   []string // requested together: one run per distinct URL, each URL its own answer
		panics bool
		want   map[string]answer
	}{
		{"one URL", []string{"/x?a=1", "/x?a=1", "/x?a=1", "/x?a=1"}, false,
			map[string]answer{"/x?a=1": {http.StatusTeapot, "application/json", `{"q":"a=1"}`}}},
		{"two queries of one path", []string{"/x?a=1", "/x?a=2", "/x?a=1", "/x?a=2"}, false,
			map[string]answer{"/x?a=1": {http.StatusTeapot, "application/json", `{"q":"a=1"}`},
				"/x?a=2": {http.StatusTeapot, "application/json", `{"q":"a=2"}`}}},
		{"a run that panics", []string{"/x?a=1", "/x?a=1", "/x?a=1"}, true,
			map[string]answer{"/x?a=1": {http.StatusInternalServerError, "text/plain; charset=utf-8", "read failed\n"}}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			g := &gated{release: make(chan struct{}), entered: make(chan string, len(c.urls)), panics: c.panics}
			f := &flights{calls: map[string]*call{}}
			h := f.share(g.serve)
			answers := make([]answer, len(c.urls))
			var done sync.WaitGroup
			for i, url := range c.urls {
				done.Add(1)
				go func(i int, url string) {
					defer done.Done()
					answers[i] = get(h, url)
				}(i, url)
			}
			for range c.want {
				select {
				case <-g.entered:
				case <-time.After(5 * time.Second):
					close(g.release)
					t.Fatalf("fewer than %d runs began for %v", len(c.want), c.urls)
				}
			}
			// The other requests join the runs under way meanwhile.
			time.Sleep(100 * time.Millisecond)
			close(g.release)
			done.Wait()
			// The run that panicked leaves its own request without an answer; every other gets its URL's.
			missed := 0
			for i, url := range c.urls {
				if answers[i] != c.want[url] {
					missed++
					if !c.panics || missed > 1 {
						t.Errorf("%s: got %+v, want %+v", url, answers[i], c.want[url])
					}
				}
			}
			for url := range c.want {
				if n := g.count(url); n != 1 {
					t.Errorf("%s: %d runs, want 1", url, n)
				}
			}
			// Nothing is kept: the next request for a URL runs again.
			if len(f.calls) != 0 {
				t.Errorf("%d calls left under way", len(f.calls))
			}
			g.entered = make(chan string, len(c.want))
			for url := range c.want {
				get(h, url)
				if n := g.count(url); n != 2 {
					t.Errorf("%s: %d runs after a later request, want 2", url, n)
				}
			}
		})
	}
}
