package main

// Answers written by hand: JSON appended from rows' raw values into pooled buffers.

import (
	"encoding/binary"
	"net/http"
	"strconv"
	"sync"
)

// ---- buffers ----

var (
	jsonType     = []string{"application/json"}
	closingBrace = []byte{'}'}
)

// Answer bodies are written into buffers kept for reuse; one grown past maxKept (a long
// page) is left to the collector so that the pool does not pin its memory.
const maxKept = 1 << 20

var buffers = sync.Pool{New: func() any { b := make([]byte, 0, 16<<10); return &b }}

func getBuffer() *[]byte { return buffers.Get().(*[]byte) }

func putBuffer(b *[]byte) {
	if cap(*b) <= maxKept {
		*b = (*b)[:0]
		buffers.Put(b)
	}
}

func writeJSON(w http.ResponseWriter, body []byte) {
	h := w.Header()
	h["Content-Type"] = jsonType
	h["Content-Length"] = []string{strconv.Itoa(len(body))}
	w.Write(body)
}

// ---- JSON from raw values (the binary format; nil for NULL) ----

func appendLap(b []byte, v [][]byte) []byte {
	b = append(b, `{"event_id":`...)
	b = strconv.AppendInt(b, int64At(v[lapEvent]), 10)
	b = append(b, `,"lap":`...)
	b = strconv.AppendInt(b, int64(int16At(v[lapNumber])), 10)
	b = append(b, `,"driver_id":`...)
	b = strconv.AppendInt(b, int64(int16At(v[lapDriver])), 10)
	b = append(b, `,"sector_times":`...)
	b = appendIntArray(b, v[lapSectors])
	b = append(b, `,"total_time":`...)
	b = strconv.AppendInt(b, int64(int32At(v[lapTime])), 10)
	return append(b, '}')
}

// appendEventMembers writes an events row's members without the braces around them.
func appendEventMembers(b []byte, v [][]byte) []byte {
	b = append(b, `"id":`...)
	b = strconv.AppendInt(b, int64At(v[0]), 10)
	b = append(b, `,"alias":`...)
	b = appendString(b, v[1])
	b = append(b, `,"type":`...)
	b = appendString(b, v[2])
	b = append(b, `,"track_id":`...)
	b = strconv.AppendInt(b, int64(int16At(v[3])), 10)
	b = append(b, `,"driver_ids":`...)
	b = appendIntArray(b, v[4])
	b = append(b, `,"season_id":`...)
	return appendInt16OrNull(b, v[5])
}

func appendDriver(b []byte, v [][]byte) []byte {
	b = append(b, `{"id":`...)
	b = strconv.AppendInt(b, int64(int16At(v[0])), 10)
	b = append(b, `,"name":`...)
	b = appendString(b, v[1])
	b = append(b, `,"name_short":`...)
	b = appendString(b, v[2])
	b = append(b, `,"picture":`...)
	b = appendString(b, v[3])
	b = append(b, `,"start_no":`...)
	b = appendInt16OrNull(b, v[4])
	b = append(b, `,"start_no_color_background":`...)
	b = appendString(b, v[5])
	b = append(b, `,"start_no_color_text":`...)
	b = appendString(b, v[6])
	b = append(b, `,"start_no_color_border":`...)
	b = appendString(b, v[7])
	b = append(b, `,"start_no_text_style":`...)
	b = appendString(b, v[8])
	return append(b, '}')
}

func appendTrack(b []byte, v [][]byte) []byte {
	b = append(b, `{"id":`...)
	b = strconv.AppendInt(b, int64(int16At(v[0])), 10)
	b = append(b, `,"name":`...)
	b = appendString(b, v[1])
	b = append(b, `,"name_short":`...)
	b = appendString(b, v[2])
	b = append(b, `,"length":`...)
	b = appendInt16OrNull(b, v[3])
	b = append(b, `,"image":`...)
	b = appendString(b, v[4])
	b = append(b, `,"track_svg":`...)
	b = appendString(b, v[5])
	return append(b, '}')
}

func appendInt16OrNull(b, v []byte) []byte {
	if v == nil {
		return append(b, "null"...)
	}
	return strconv.AppendInt(b, int64(int16At(v)), 10)
}

// appendString writes text as a JSON string (null for NULL), escaping what JSON requires.
func appendString(b, s []byte) []byte {
	if s == nil {
		return append(b, "null"...)
	}
	const hex = "0123456789abcdef"
	b = append(b, '"')
	start := 0
	for i, c := range s {
		if c >= 0x20 && c != '"' && c != '\\' {
			continue
		}
		b = append(b, s[start:i]...)
		switch c {
		case '"', '\\':
			b = append(b, '\\', c)
		case '\n':
			b = append(b, '\\', 'n')
		case '\r':
			b = append(b, '\\', 'r')
		case '\t':
			b = append(b, '\\', 't')
		default:
			b = append(b, '\\', 'u', '0', '0', hex[c>>4], hex[c&0xf])
		}
		start = i + 1
	}
	b = append(b, s[start:]...)
	return append(b, '"')
}

// appendIntArray writes a one-dimensional int2[], int4[] or int8[] as a JSON array (null
// for NULL). The binary form: dimensions, a has-nulls flag and the element type, then per
// dimension its length and lower bound, then each element as its length (-1 for NULL) and
// its bytes.
func appendIntArray(b, v []byte) []byte {
	if v == nil {
		return append(b, "null"...)
	}
	b = append(b, '[')
	if int32At(v) > 0 {
		n := int(int32At(v[12:]))
		p := 20
		for i := 0; i < n; i++ {
			if i > 0 {
				b = append(b, ',')
			}
			size := int(int32At(v[p:]))
			p += 4
			switch size {
			case 2:
				b = strconv.AppendInt(b, int64(int16At(v[p:])), 10)
			case 4:
				b = strconv.AppendInt(b, int64(int32At(v[p:])), 10)
			case 8:
				b = strconv.AppendInt(b, int64At(v[p:]), 10)
			default:
				b = append(b, "null"...)
			}
			if size > 0 {
				p += size
			}
		}
	}
	return append(b, ']')
}

// int16Array decodes a one-dimensional int2[] without NULL elements (nil for NULL).
func int16Array(v []byte) []int16 {
	if v == nil {
		return nil
	}
	out := []int16{}
	if int32At(v) > 0 {
		n := int(int32At(v[12:]))
		for i, p := 0, 20; i < n; i, p = i+1, p+6 {
			out = append(out, int16At(v[p+4:]))
		}
	}
	return out
}

func int16At(b []byte) int16 { return int16(binary.BigEndian.Uint16(b)) }
func int32At(b []byte) int32 { return int32(binary.BigEndian.Uint32(b)) }
func int64At(b []byte) int64 { return int64(binary.BigEndian.Uint64(b)) }

// copyRow keeps a row's raw values beyond the next read, which reuses their memory.
func copyRow(v [][]byte) [][]byte {
	out := make([][]byte, len(v))
	for i, c := range v {
		if c != nil {
			out[i] = append([]byte{}, c...)
		}
	}
	return out
}
