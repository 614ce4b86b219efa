package main

// Shared reads, as a Go service adds them in front of its handlers: requests for the same
// URL (path and query) that arrive while one is being answered wait for that answer and
// get its bytes, so that one database read and one encode serve them all. Nothing is kept
// once the answer is out: the next request for the URL reads again.

import (
	"context"
	"net/http"
	"strconv"
	"sync"
)

// recorded is one handler's answer, kept for every request that shares it.
type recorded struct {
	status int
	header http.Header
	body   []byte
}

func (r *recorded) Header() http.Header { return r.header }

func (r *recorded) WriteHeader(status int) {
	if r.status == 0 {
		r.status = status
	}
}

// Write copies: the handlers write from pooled buffers that they reuse once they return.
func (r *recorded) Write(b []byte) (int, error) {
	if r.status == 0 {
		r.status = http.StatusOK
	}
	r.body = append(r.body, b...)
	return len(b), nil
}

func (r *recorded) writeTo(w http.ResponseWriter) {
	h := w.Header()
	for k, v := range r.header {
		h[k] = v
	}
	h["Content-Length"] = []string{strconv.Itoa(len(r.body))}
	w.WriteHeader(r.status)
	w.Write(r.body)
}

// call is an answer under way; done closes once answer is set (nil when the handler panicked).
type call struct {
	done   chan struct{}
	answer *recorded
}

type flights struct {
	mu    sync.Mutex
	calls map[string]*call
}

// share answers requests for the same URL that overlap with one run of next. The run is not
// bound to the first request's context, so that its client going away does not fail the
// others.
func (f *flights) share(next http.HandlerFunc) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		key := r.URL.RequestURI()
		f.mu.Lock()
		c, joined := f.calls[key]
		if !joined {
			c = &call{done: make(chan struct{})}
			f.calls[key] = c
		}
		f.mu.Unlock()
		if !joined {
			func() {
				defer func() {
					f.mu.Lock()
					delete(f.calls, key)
					f.mu.Unlock()
					close(c.done)
				}()
				answer := &recorded{header: http.Header{}}
				next(answer, r.WithContext(context.Background()))
				if answer.status == 0 {
					answer.status = http.StatusOK
				}
				c.answer = answer
			}()
		} else {
			select {
			case <-c.done:
			case <-r.Context().Done():
				return
			}
		}
		if c.answer == nil {
			http.Error(w, "read failed", http.StatusInternalServerError)
			return
		}
		c.answer.writeTo(w)
	}
}
