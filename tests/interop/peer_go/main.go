// go-mssqldb as one of peers.py's clients: reads the steps from the JSON
// file named by PEER_STEPS, logs in (the password from PEER_PASSWORD; encrypt
// disable, false or true as the mode says), runs each step through
// database/sql on one connection and prints one JSON line per step: rows as
// text, the errors (number, class, text), the INFO texts the driver hands
// its logger (it gives them without numbers), and for a cancel step whether
// the context's cancel ended the statement and how long that took.
package main

import (
	"context"
	"database/sql"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
	"sync"
	"time"

	mssql "github.com/denisenkom/go-mssqldb"
)

type step struct {
	Name   string `json:"name"`
	SQL    string `json:"sql"`
	Cancel bool   `json:"cancel"`
}

type script struct {
	Port          int    `json:"port"`
	Mode          string `json:"mode"`
	CancelAfterMs int    `json:"cancel_after_ms"`
	Steps         []step `json:"steps"`
}

type answer struct {
	Name      string          `json:"name"`
	Rows      [][]*string     `json:"rows"`
	Messages  [][]interface{} `json:"messages"`
	Errors    [][]interface{} `json:"errors"`
	Cancelled bool            `json:"cancelled,omitempty"`
	ElapsedMs int64           `json:"elapsed_ms,omitempty"`
}

// The driver prints each INFO message's text through its logger (log flag 2).
type infoLog struct {
	mu    sync.Mutex
	texts []string
}

func (l *infoLog) Printf(format string, v ...interface{}) { l.add(fmt.Sprintf(format, v...)) }
func (l *infoLog) Println(v ...interface{})               { l.add(strings.TrimSuffix(fmt.Sprintln(v...), "\n")) }
func (l *infoLog) add(s string) {
	l.mu.Lock()
	l.texts = append(l.texts, s)
	l.mu.Unlock()
}
func (l *infoLog) take() []string {
	l.mu.Lock()
	defer l.mu.Unlock()
	t := l.texts
	l.texts = nil
	return t
}

func run(ctx context.Context, conn *sql.Conn, s step, sc script, logs *infoLog) answer {
	a := answer{Name: s.Name, Rows: [][]*string{}, Messages: [][]interface{}{}, Errors: [][]interface{}{}}
	logs.take()
	qctx, cancel := context.WithCancel(ctx)
	defer cancel()
	t0 := time.Now()
	if s.Cancel {
		time.AfterFunc(time.Duration(sc.CancelAfterMs)*time.Millisecond, cancel)
	}
	rows, err := conn.QueryContext(qctx, s.SQL)
	if err == nil {
		cols, _ := rows.Columns()
		for rows.Next() {
			vals := make([]interface{}, len(cols))
			ptrs := make([]interface{}, len(cols))
			for i := range vals {
				ptrs[i] = &vals[i]
			}
			if err = rows.Scan(ptrs...); err != nil {
				break
			}
			row := make([]*string, len(cols))
			for i, v := range vals {
				if v != nil {
					var t string
					if b, ok := v.([]byte); ok {
						t = string(b)
					} else {
						t = fmt.Sprint(v)
					}
					row[i] = &t
				}
			}
			a.Rows = append(a.Rows, row)
		}
		if err == nil {
			err = rows.Err()
		}
		rows.Close()
	}
	if s.Cancel {
		a.Cancelled = errors.Is(err, context.Canceled) || errors.Is(qctx.Err(), context.Canceled) && err != nil
		a.ElapsedMs = time.Since(t0).Milliseconds() - int64(sc.CancelAfterMs)
	}
	var e mssql.Error
	if errors.As(err, &e) {
		a.Errors = append(a.Errors, []interface{}{e.Number, e.Class, e.Message})
	} else if err != nil && !s.Cancel {
		a.Errors = append(a.Errors, []interface{}{-1, nil, err.Error()})
	}
	for _, t := range logs.take() {
		a.Messages = append(a.Messages, []interface{}{nil, nil, t})
	}
	return a
}

func main() {
	raw, err := os.ReadFile(os.Getenv("PEER_STEPS"))
	if err != nil {
		fmt.Fprintln(os.Stderr, "go client:", err)
		os.Exit(1)
	}
	var sc script
	if err := json.Unmarshal(raw, &sc); err != nil {
		fmt.Fprintln(os.Stderr, "go client:", err)
		os.Exit(1)
	}
	logs := &infoLog{}
	mssql.SetLogger(logs)
	dsn := fmt.Sprintf("server=127.0.0.1;port=%d;user id=sa;password=%s;database=master;encrypt=%s;"+
		"TrustServerCertificate=true;log=2;connection timeout=20", sc.Port, os.Getenv("PEER_PASSWORD"), sc.Mode)
	db, err := sql.Open("mssql", dsn)
	if err != nil {
		fmt.Fprintln(os.Stderr, "go client:", err)
		os.Exit(1)
	}
	// No Close at the end: this driver version panics closing a TLS
	// connection (its connection wrapper has no write deadline); the
	// process's exit closes the socket.
	ctx, stop := context.WithTimeout(context.Background(), 60*time.Second)
	defer stop()
	conn, err := db.Conn(ctx)
	if err != nil {
		fmt.Fprintln(os.Stderr, "go client: login:", err)
		os.Exit(1)
	}
	out := json.NewEncoder(os.Stdout)
	for _, s := range sc.Steps {
		if err := out.Encode(run(ctx, conn, s, sc, logs)); err != nil {
			os.Exit(1)
		}
	}
}
