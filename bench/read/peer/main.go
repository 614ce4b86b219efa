// Command read_peer is the read benchmark's reference peer: the benchmark's reads as a plain
// Go service on net/http and pgx v4's pgxpool, on the same database as our server.
//
//	GET /api/v2/laps?event=E[&driver=D][&page=P][&limit=L]  one page of an event's laps
//	                                                         (of one driver), with the count
//	GET /api/v2/laps?driver=D[&page=P][&limit=L]            one page of a driver's laps in
//	                                                         every event, with the count
//	GET /api/v2/lap?event=E&driver=D&lap=N                  one lap, or null
//	GET /api/v3/event?id=E                                   one event with its drivers' points
//	GET /api/v2/season/standings                             the newest season's standings
//	GET /api/v2/tv_data                                      the live race: track, drivers,
//	                                                         event, state, laps
//	GET /api/v2/drivers                                      every driver
//	GET /api/v2/driver/by-id/D                               one driver, or 404 "Not Found"
//
// It answers the same JSON as our server for the benchmark's requests and serves nothing
// else. The database comes from the PG* environment variables; the pool holds at most 10
// connections, each with every statement prepared once. Rows are read in the binary format
// as raw values and written as JSON by hand into pooled buffers. Only the live race's laps
// are kept in memory, as one JSON text built at start (the peer has no intake, so they never
// change); every other answer is read from the database each time.
//
// With -singleflight, requests for the same URL that arrive while it is being answered share
// that answer (flight.go), as our server shares its reads under way; the bytes are the same
// as without it.
//
// Usage: read_peer [-singleflight] host:port. Prints "Listening on host:port" once it
// accepts connections.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"log"
	"math"
	"net"
	"net/http"
	"sort"
	"strconv"
	"strings"

	"github.com/jackc/pgx/v4"
	"github.com/jackc/pgx/v4/pgxpool"
)

const (
	poolSize    = 10   // the size of our server's pool
	maxPageSize = 1000 // a laps page holds at most this many rows
)

const lapColumns = `event_id, lap, driver_id, sector_times, total_time`

// The statements, prepared on every connection of the pool under these names.
var statements = map[string]string{
	"laps_page":  `SELECT ` + lapColumns + ` FROM laps WHERE event_id = $1 ORDER BY event_id, lap, driver_id LIMIT $2 OFFSET $3`,
	"laps_count": `SELECT count(*) FROM laps WHERE event_id = $1`,
	"driver_laps_page": `SELECT ` + lapColumns + ` FROM laps WHERE event_id = $1 AND driver_id = $2
		ORDER BY event_id, lap, driver_id LIMIT $3 OFFSET $4`,
	"driver_laps_count": `SELECT count(*) FROM laps WHERE event_id = $1 AND driver_id = $2`,
	"all_driver_laps_page": `SELECT ` + lapColumns + ` FROM laps WHERE driver_id = $1
		ORDER BY event_id, lap, driver_id LIMIT $2 OFFSET $3`,
	"all_driver_laps_count": `SELECT count(*) FROM laps WHERE driver_id = $1`,
	"lap":                   `SELECT ` + lapColumns + ` FROM laps WHERE event_id = $1 AND driver_id = $2 AND lap = $3 LIMIT 1`,
	"event":                 `SELECT id, alias, type, track_id, driver_ids, season_id FROM events WHERE id = $1`,
	"event_laps":            `SELECT ` + lapColumns + ` FROM laps WHERE event_id = $1`,
	"newest_event":          `SELECT id, alias, type, track_id, driver_ids, season_id FROM events ORDER BY id DESC LIMIT 1`,
	"event_state":           `SELECT time, old, "new" FROM event_state_history WHERE event_id = $1 ORDER BY time DESC LIMIT 1`,
	"newest_season":         `SELECT id FROM seasons ORDER BY id DESC LIMIT 1`,
	"season_laps":           `SELECT ` + lapColumns + ` FROM laps WHERE event_id IN (SELECT id FROM events WHERE season_id = $1)`,
	"drivers": `SELECT id, name, name_short, picture, start_no, start_no_color_background, start_no_color_text,
		start_no_color_border, start_no_text_style FROM drivers`,
	"driver": `SELECT id, name, name_short, picture, start_no, start_no_color_background, start_no_color_text,
		start_no_color_border, start_no_text_style FROM drivers WHERE id = $1 LIMIT 1`,
	"track": `SELECT id, name, name_short, length, image, track_svg FROM tracks WHERE id = $1`,
}

// Column positions in a laps row.
const (
	lapEvent = iota
	lapNumber
	lapDriver
	lapSectors
	lapTime
)

// Championship points by place in an event; places past the table score nothing.
var pointsTable = [...]int64{25, 18, 15, 12, 10, 8}

// liveRace is the current (newest) event as loaded at start: what /api/v2/tv_data shows
// besides the track row, which it reads each time.
type liveRace struct {
	track     int16    // the active track: the event's track
	event     [][]byte // the events row's raw values
	driverIDs []int16  // the event's driver_ids (nil when NULL)
	drivers   [][][]byte
	stateTime int64
	state     string
	laps      []byte // the event's laps as one JSON array, shared read-only by every answer
}

type server struct {
	pool *pgxpool.Pool
	live liveRace
}

func main() {
	log.SetFlags(0)
	shared := flag.Bool("singleflight", false, "requests for the same URL share an answer under way")
	flag.Parse()
	if flag.NArg() != 1 {
		log.Fatal("usage: read_peer [-singleflight] host:port")
	}
	address := flag.Arg(0)
	ctx := context.Background()
	config, err := pgxpool.ParseConfig("") // the PG* environment variables
	if err != nil {
		log.Fatal(err)
	}
	config.MaxConns = poolSize
	config.AfterConnect = func(ctx context.Context, c *pgx.Conn) error {
		for name, sql := range statements {
			if _, err := c.Prepare(ctx, name, sql); err != nil {
				return fmt.Errorf("prepare %s: %w", name, err)
			}
		}
		return nil
	}
	pool, err := pgxpool.ConnectConfig(ctx, config)
	if err != nil {
		log.Fatal(err)
	}
	s := &server{pool: pool}
	if s.live, err = loadLiveRace(ctx, pool); err != nil {
		log.Fatal("loading the live race: ", err)
	}

	mux := http.NewServeMux()
	f := &flights{calls: map[string]*call{}}
	handle := func(path string, h http.HandlerFunc) {
		if *shared {
			h = f.share(h)
		}
		mux.HandleFunc(path, h)
	}
	handle("/api/v2/laps", s.laps)
	handle("/api/v2/lap", s.lap)
	handle("/api/v3/event", s.event)
	handle("/api/v2/season/standings", s.standings)
	handle("/api/v2/tv_data", s.tvData)
	handle("/api/v2/drivers", s.drivers)
	handle("/api/v2/driver/by-id/", s.driverByID)
	listener, err := net.Listen("tcp", address)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println("Listening on", address)
	log.Fatal(http.Serve(listener, mux))
}

// ---- the handlers ----

// laps answers one page of an event's laps (or of one driver's in it), or of one driver's
// laps in every event, by (event, lap, driver), with the paging block; the page and the
// count go to the database as one batch.
func (s *server) laps(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	var event int64
	var err error
	byEvent := q.Get("event") != "" || q.Get("driver") == ""
	if byEvent {
		if event, err = strconv.ParseInt(q.Get("event"), 10, 64); err != nil {
			http.Error(w, "event: "+err.Error(), http.StatusBadRequest)
			return
		}
	}
	driver := int64(-1)
	if v := q.Get("driver"); v != "" {
		if driver, err = strconv.ParseInt(v, 10, 16); err != nil {
			http.Error(w, "driver: "+err.Error(), http.StatusBadRequest)
			return
		}
	}
	page, size := uint64(0), uint64(100)
	if v := q.Get("page"); v != "" {
		if page, err = strconv.ParseUint(v, 10, 64); err != nil {
			http.Error(w, "page: "+err.Error(), http.StatusBadRequest)
			return
		}
	}
	if v := q.Get("limit"); v != "" {
		if size, err = strconv.ParseUint(v, 10, 64); err != nil {
			http.Error(w, "limit: "+err.Error(), http.StatusBadRequest)
			return
		}
	}
	if size == 0 {
		size = 1
	} else if size > maxPageSize {
		size = maxPageSize
	}
	if page > math.MaxInt64/size {
		http.Error(w, "page: too large", http.StatusBadRequest)
		return
	}

	batch := &pgx.Batch{}
	if !byEvent {
		batch.Queue("all_driver_laps_page", int16(driver), int64(size), int64(page*size))
		batch.Queue("all_driver_laps_count", int16(driver))
	} else if driver >= 0 {
		batch.Queue("driver_laps_page", event, int16(driver), int64(size), int64(page*size))
		batch.Queue("driver_laps_count", event, int16(driver))
	} else {
		batch.Queue("laps_page", event, int64(size), int64(page*size))
		batch.Queue("laps_count", event)
	}
	// Closing the results gives the connection back; the defer covers the early returns.
	results := s.pool.SendBatch(r.Context(), batch)
	defer results.Close()

	buf := getBuffer()
	defer putBuffer(buf)
	b := append(*buf, `{"data":[`...)
	rows, _ := results.Query()
	for n := 0; rows.Next(); n++ {
		if n > 0 {
			b = append(b, ',')
		}
		b = appendLap(b, rows.RawValues())
	}
	rows.Close()
	var count int64
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	if err := results.QueryRow().Scan(&count); err != nil {
		fail(w, err)
		return
	}
	results.Close()
	b = append(b, `],"pagination":{"page":"`...)
	b = strconv.AppendUint(b, page, 10)
	b = append(b, `","limit":"`...)
	b = strconv.AppendUint(b, size, 10)
	b = append(b, `","last":`...)
	if count <= 0 {
		b = append(b, "null"...)
	} else {
		b = append(b, '"')
		b = strconv.AppendUint(b, (uint64(count)+size-1)/size-1, 10)
		b = append(b, '"')
	}
	b = append(b, "}}"...)
	*buf = b
	writeJSON(w, b)
}

// lap answers the lap named by event, driver and lap number, or null.
func (s *server) lap(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	event, err := strconv.ParseInt(q.Get("event"), 10, 64)
	if err != nil {
		http.Error(w, "event: "+err.Error(), http.StatusBadRequest)
		return
	}
	driver, err := strconv.ParseInt(q.Get("driver"), 10, 16)
	if err != nil {
		http.Error(w, "driver: "+err.Error(), http.StatusBadRequest)
		return
	}
	number, err := strconv.ParseInt(q.Get("lap"), 10, 16)
	if err != nil {
		http.Error(w, "lap: "+err.Error(), http.StatusBadRequest)
		return
	}
	rows, _ := s.pool.Query(r.Context(), "lap", event, int16(driver), int16(number))
	buf := getBuffer()
	defer putBuffer(buf)
	b := *buf
	if rows.Next() {
		b = appendLap(b, rows.RawValues())
	} else {
		b = append(b, "null"...)
	}
	rows.Close()
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	*buf = b
	writeJSON(w, b)
}

// event answers one event with the points each of its listed drivers earned in it, highest
// first; the event and its laps go to the database as one batch.
func (s *server) event(w http.ResponseWriter, r *http.Request) {
	id, err := strconv.ParseInt(r.URL.Query().Get("id"), 10, 64)
	if err != nil {
		http.Error(w, "id: "+err.Error(), http.StatusBadRequest)
		return
	}
	batch := &pgx.Batch{}
	batch.Queue("event", id)
	batch.Queue("event_laps", id)
	results := s.pool.SendBatch(r.Context(), batch)
	defer results.Close()

	buf := getBuffer()
	defer putBuffer(buf)
	b := *buf
	// The row's raw values last only until the next read: its JSON and driver ids are taken now.
	rows, _ := results.Query()
	found := rows.Next()
	var driverIDs []int16
	if found {
		row := rows.RawValues()
		b = appendEventMembers(append(b, '{'), row)
		driverIDs = int16Array(row[4])
	}
	rows.Close()
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	if !found {
		results.Close()
		writeJSON(w, append(b, "null"...))
		return
	}

	var tally eventTally
	if rows, err = results.Query(); err != nil {
		fail(w, err)
		return
	}
	for rows.Next() {
		v := rows.RawValues()
		tally.add(int16At(v[lapDriver]), int64(int32At(v[lapTime])))
	}
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	results.Close()
	// Each listed driver with his points (0 without a scoring place), highest first; equal
	// points keep the order of driver_ids.
	placed := tally.points()
	type standing struct {
		driver int16
		points int64
	}
	standings := make([]standing, len(driverIDs))
	for i, d := range driverIDs {
		standings[i] = standing{d, placed[d]}
	}
	sort.SliceStable(standings, func(i, j int) bool { return standings[i].points > standings[j].points })
	b = append(b, `,"standings":[`...)
	for i, st := range standings {
		if i > 0 {
			b = append(b, ',')
		}
		b = append(b, '[')
		b = strconv.AppendInt(b, int64(st.driver), 10)
		b = append(b, ',')
		b = strconv.AppendInt(b, st.points, 10)
		b = append(b, ']')
	}
	b = append(b, "]}"...)
	*buf = b
	writeJSON(w, b)
}

// standings answers the newest season's standings: per driver with a lap in it, his rank,
// his points summed over the season's events and the events he drove in.
func (s *server) standings(w http.ResponseWriter, r *http.Request) {
	ctx := r.Context()
	conn, err := s.pool.Acquire(ctx)
	if err != nil {
		fail(w, err)
		return
	}
	defer conn.Release()
	var season int16
	if err := conn.QueryRow(ctx, "newest_season").Scan(&season); errors.Is(err, pgx.ErrNoRows) {
		writeJSON(w, []byte("[]"))
		return
	} else if err != nil {
		fail(w, err)
		return
	}
	rows, err := conn.Query(ctx, "season_laps", season)
	if err != nil {
		fail(w, err)
		return
	}
	// The laps of one event mostly come together: the last event's tally is tried first.
	tallies := map[int64]*eventTally{}
	var lastID int64
	var last *eventTally
	for rows.Next() {
		v := rows.RawValues()
		id := int64At(v[lapEvent])
		if last == nil || id != lastID {
			if last = tallies[id]; last == nil {
				last = &eventTally{}
				tallies[id] = last
			}
			lastID = id
		}
		last.add(int16At(v[lapDriver]), int64(int32At(v[lapTime])))
	}
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	conn.Release()

	events := make([]int64, 0, len(tallies))
	for id := range tallies {
		events = append(events, id)
	}
	sort.Slice(events, func(i, j int) bool { return events[i] < events[j] })
	type standing struct {
		driver int16
		points int64
		races  []int64
	}
	byDriver := map[int16]*standing{}
	for _, id := range events {
		for _, t := range tallies[id].placed() {
			st := byDriver[t.driver]
			if st == nil {
				st = &standing{driver: t.driver}
				byDriver[t.driver] = st
			}
			st.points += t.points
			st.races = append(st.races, id)
		}
	}
	ranked := make([]*standing, 0, len(byDriver))
	for _, st := range byDriver {
		ranked = append(ranked, st)
	}
	// By points, highest first; equal points by driver id.
	sort.Slice(ranked, func(i, j int) bool {
		if ranked[i].points != ranked[j].points {
			return ranked[i].points > ranked[j].points
		}
		return ranked[i].driver < ranked[j].driver
	})

	buf := getBuffer()
	defer putBuffer(buf)
	b := append(*buf, '[')
	for i, st := range ranked {
		if i > 0 {
			b = append(b, ',')
		}
		b = append(b, `{"driver":`...)
		b = strconv.AppendInt(b, int64(st.driver), 10)
		b = append(b, `,"rank":`...)
		b = strconv.AppendInt(b, int64(i+1), 10)
		b = append(b, `,"points":`...)
		b = strconv.AppendInt(b, st.points, 10)
		b = append(b, `,"races":[`...)
		for k, id := range st.races {
			if k > 0 {
				b = append(b, ',')
			}
			b = strconv.AppendInt(b, id, 10)
		}
		b = append(b, "]}"...)
	}
	b = append(b, ']')
	*buf = b
	writeJSON(w, b)
}

// tvData answers the live race: the active track's row, read each time, then the event's
// drivers, the event and its state, written from memory, and the laps' kept text, written
// out as it is.
func (s *server) tvData(w http.ResponseWriter, r *http.Request) {
	rows, _ := s.pool.Query(r.Context(), "track", s.live.track)
	buf := getBuffer()
	defer putBuffer(buf)
	b := append(*buf, `{"track":`...)
	found := rows.Next()
	if found {
		b = appendTrack(b, rows.RawValues())
	}
	rows.Close()
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	if !found {
		http.Error(w, "Any set Track ID should be valid", http.StatusServiceUnavailable)
		return
	}
	b = append(b, `,"drivers":[`...)
	n := 0
	for _, id := range s.live.driverIDs {
		for _, d := range s.live.drivers {
			if int16At(d[0]) == id {
				if n > 0 {
					b = append(b, ',')
				}
				b = appendDriver(b, d)
				n++
			}
		}
	}
	b = append(b, `],"event":{`...)
	b = appendEventMembers(b, s.live.event)
	b = append(b, `},"event_state":{"time":`...)
	b = strconv.AppendInt(b, s.live.stateTime, 10)
	b = append(b, `,"state":`...)
	b = appendString(b, []byte(s.live.state))
	b = append(b, `},"laps":`...)
	*buf = b

	h := w.Header()
	h["Content-Type"] = jsonType
	h["Content-Length"] = []string{strconv.Itoa(len(b) + len(s.live.laps) + 1)}
	w.Write(b)
	w.Write(s.live.laps)
	w.Write(closingBrace)
}

// drivers answers every drivers row, in the order the database gives them.
func (s *server) drivers(w http.ResponseWriter, r *http.Request) {
	rows, _ := s.pool.Query(r.Context(), "drivers")
	buf := getBuffer()
	defer putBuffer(buf)
	b := append(*buf, '[')
	for n := 0; rows.Next(); n++ {
		if n > 0 {
			b = append(b, ',')
		}
		b = appendDriver(b, rows.RawValues())
	}
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	b = append(b, ']')
	*buf = b
	writeJSON(w, b)
}

// driverByID answers the driver of the id that ends the path, or 404 "Not Found".
func (s *server) driverByID(w http.ResponseWriter, r *http.Request) {
	id, err := strconv.ParseInt(strings.TrimPrefix(r.URL.Path, "/api/v2/driver/by-id/"), 10, 16)
	if err != nil {
		http.Error(w, "driver: "+err.Error(), http.StatusBadRequest)
		return
	}
	rows, _ := s.pool.Query(r.Context(), "driver", int16(id))
	buf := getBuffer()
	defer putBuffer(buf)
	b := *buf
	found := rows.Next()
	if found {
		b = appendDriver(b, rows.RawValues())
	}
	rows.Close()
	if err := rows.Err(); err != nil {
		fail(w, err)
		return
	}
	if !found {
		http.Error(w, "Not Found", http.StatusNotFound)
		return
	}
	*buf = b
	writeJSON(w, b)
}

// loadLiveRace reads the newest event, its latest state, its laps and the drivers.
func loadLiveRace(ctx context.Context, pool *pgxpool.Pool) (liveRace, error) {
	var live liveRace
	rows, _ := pool.Query(ctx, "newest_event")
	if rows.Next() {
		live.event = copyRow(rows.RawValues())
	}
	rows.Close()
	if err := rows.Err(); err != nil {
		return live, err
	}
	if live.event == nil {
		return live, errors.New("no event is stored")
	}
	id := int64At(live.event[0])
	live.track = int16At(live.event[3])
	live.driverIDs = int16Array(live.event[4])

	// The newest state row's new state, else its old one; "ended" without a row.
	var oldState, newState *string
	err := pool.QueryRow(ctx, "event_state", id).Scan(&live.stateTime, &oldState, &newState)
	switch {
	case errors.Is(err, pgx.ErrNoRows):
		live.stateTime, live.state = id, "ended"
	case err != nil:
		return live, err
	case newState != nil:
		live.state = *newState
	case oldState != nil:
		live.state = *oldState
	default:
		live.state = "ended"
	}

	laps := []byte{'['}
	rows, _ = pool.Query(ctx, "event_laps", id)
	for n := 0; rows.Next(); n++ {
		if n > 0 {
			laps = append(laps, ',')
		}
		laps = appendLap(laps, rows.RawValues())
	}
	if err := rows.Err(); err != nil {
		return live, err
	}
	live.laps = append(laps, ']')

	rows, _ = pool.Query(ctx, "drivers")
	for rows.Next() {
		live.drivers = append(live.drivers, copyRow(rows.RawValues()))
	}
	return live, rows.Err()
}

// ---- points ----

// eventTally holds, per driver of one event, his lap count and summed lap time. An event has
// few drivers, so a slice searched from the start is cheapest.
type eventTally []lapTally

type lapTally struct {
	driver     int16
	laps, time int64
}

func (t *eventTally) add(driver int16, lapTime int64) {
	for i := range *t {
		if (*t)[i].driver == driver {
			(*t)[i].laps++
			(*t)[i].time += lapTime
			return
		}
	}
	*t = append(*t, lapTally{driver, 1, lapTime})
}

type placedDriver struct {
	driver int16
	points int64
}

// placed gives every tallied driver his points, best place first: more laps place higher,
// then the smaller summed time, then the smaller driver id.
func (t eventTally) placed() []placedDriver {
	sort.Slice(t, func(i, j int) bool {
		if t[i].laps != t[j].laps {
			return t[i].laps > t[j].laps
		}
		if t[i].time != t[j].time {
			return t[i].time < t[j].time
		}
		return t[i].driver < t[j].driver
	})
	out := make([]placedDriver, len(t))
	for place, d := range t {
		out[place] = placedDriver{driver: d.driver}
		if place < len(pointsTable) {
			out[place].points = pointsTable[place]
		}
	}
	return out
}

// points gives the points of every tallied driver by id.
func (t eventTally) points() map[int16]int64 {
	out := make(map[int16]int64, len(t))
	for _, p := range t.placed() {
		out[p.driver] = p.points
	}
	return out
}

// fail answers a failed read with 500 and logs it.
func fail(w http.ResponseWriter, err error) {
	log.Print("read failed: ", err)
	http.Error(w, "read failed", http.StatusInternalServerError)
}
