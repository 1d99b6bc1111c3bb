// A Go receiver with the service's skip logic, for comparison under the same
// load: HMAC-SHA-256 check, JSON parse, the mention test, and the request and
// outcome log lines on standard error (the log package: one write per line
// under its mutex).
//
//	PORT=8080 SECRET=s go run receiver.go
package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"io"
	"log"
	"net/http"
	"os"
	"regexp"
)

var mention = regexp.MustCompile(`(?i)(^|[^\w@.-])@vorna\b`)

type event struct {
	Action  string `json:"action"`
	Comment *struct {
		Body string `json:"body"`
	} `json:"comment"`
	Issue *struct {
		Body string `json:"body"`
	} `json:"issue"`
	PullRequest *struct {
		Body string `json:"body"`
	} `json:"pull_request"`
	Repository struct {
		FullName string `json:"full_name"`
	} `json:"repository"`
	Sender struct {
		Login string `json:"login"`
	} `json:"sender"`
}

func main() {
	secret := []byte(os.Getenv("SECRET"))
	addr := "127.0.0.1:" + os.Getenv("PORT")
	http.HandleFunc("/gitea-webhook", func(w http.ResponseWriter, r *http.Request) {
		ev := r.Header.Get("X-Gitea-Event")
		body, err := io.ReadAll(io.LimitReader(r.Body, 25<<20))
		log.Printf("%s %s from %s event=%s", r.Method, r.URL.Path, r.RemoteAddr, ev)
		if r.Method != http.MethodPost {
			http.Error(w, "method not allowed", 405)
			return
		}
		if err != nil {
			http.Error(w, "bad body", 400)
			return
		}
		mac := hmac.New(sha256.New, secret)
		mac.Write(body)
		want := hex.EncodeToString(mac.Sum(nil))
		if !hmac.Equal([]byte(r.Header.Get("X-Gitea-Signature")), []byte(want)) {
			http.Error(w, "invalid signature", 401)
			return
		}
		var e event
		if err := json.Unmarshal(body, &e); err != nil {
			http.Error(w, "invalid JSON", 400)
			return
		}
		text := ""
		switch {
		case e.Comment != nil:
			text = e.Comment.Body
		case e.PullRequest != nil:
			text = e.PullRequest.Body
		case e.Issue != nil:
			text = e.Issue.Body
		}
		if mention.MatchString(text) {
			log.Printf("[queue] %s on %s \u2014 reason=mention (by @%s)", ev, e.Repository.FullName, e.Sender.Login)
			w.WriteHeader(202)
			return
		}
		log.Printf("[skip] %s(action=%s) on %s by @%s \u2014 no vorna trigger", ev, e.Action,
			e.Repository.FullName, e.Sender.Login)
		w.WriteHeader(200)
	})
	log.Printf("go receiver listening on %s", addr)
	log.Fatal(http.ListenAndServe(addr, nil))
}
