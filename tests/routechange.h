// A server whose route table changes under calls: a table of fixed-width
// lines "PPPPPPP->10.0.D.1" whose next hops a change moves, the numbers
// that show it, and what the index says meanwhile. Needs HOPROUTES_PATH.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness.h"
#include "index/read.h"

namespace hop {

class RouteChange : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening())
			<< "127.0.0.1:" << kPort << " is taken by another program; stop it to run these tests";
		served_ = dir_.path;
	}
	std::unique_ptr<Server> start(void (*setup)() = nullptr)
	{
		auto server = std::make_unique<Server>(served_, setup);
		EXPECT_TRUE(server->listening()) << "hopserver did not start: " << server->err();
		return server;
	}
	static std::string table(int lines, char hop)
	{
		std::string t;
		for (int i = 0; i < lines; i++)
			t += std::to_string(1000000 + i) + "->10.0." + hop + ".1\n";
		return t;
	}
	static std::string dial(int line, char hop)
	{
		return "EXEC DIAL H323/" + std::to_string(1000000 + line) + "@10.0." + hop + ".1\"\"\n";
	}
	static std::string call(int line)
	{
		Pbx pbx;
		pbx.writeLines("agi_network: yes\nagi_extension: " + std::to_string(1000000 + line) + "\nagi_priority: 1\n\n");
		std::string reply = pbx.readLine(10s);
		EXPECT_TRUE(pbx.writeLines("200 result=0\nHANGUP\n") && pbx.closedByServer(10s));
		return reply;
	}
	std::string hoproutesLookup(int line)
	{
		return runProgram(HOPROUTES_PATH, {"lookup", std::to_string(1000000 + line)}, served_).out;
	}
	// Whether the index, as this process reads it (by the files' times
	// and its own trust alone), routes line to hop.
	bool indexRoutes(int line, char hop)
	{
		auto here = std::filesystem::current_path();
		std::filesystem::current_path(served_);
		std::string num = std::to_string(1000000 + line);
		struct route_hit hit;
		int count;
		bool routes = routeIndexLookup(num.c_str(), num.size(), &hit, &count) == 0 &&
			      std::string(hit.hop) == std::string("10.0.") + hop + ".1";
		std::filesystem::current_path(here);
		return routes;
	}
	// Calls go on meanwhile, as on an exchange: a change that comes while
	// the last compile finishes is compiled at a later call.
	bool waitIndexRoutes(int line, char hop)
	{
		for (int i = 0; i < 500 && !indexRoutes(line, hop); i++) {
			call(line);
			std::this_thread::sleep_for(10ms);
		}
		return indexRoutes(line, hop);
	}
	// A counter of the server's statistics, by its sample's name.
	long counter(const std::string &sample)
	{
		std::string out = runProgram(HOPROUTES_PATH, {"stats", "--prometheus"}, served_).out;
		size_t at = out.find("\n" + sample + " ");
		return at == std::string::npos ? -1 : atol(out.c_str() + at + sample.size() + 2);
	}
	// The calls that the text files answered, as the server counted them.
	long textLookups() { return counter("hopserver_lookups_total{path=\"text\"}"); }
	// The first record of the index in place; version 0 where there is none.
	route_index_meta indexMeta()
	{
		struct route_index index = {};
		int fd = open((served_ / "COtable.cdb").c_str(), O_RDONLY);
		if (fd < 0 || routeIndexOpen(&index, fd) != 0)
			index.meta.version = 0;
		if (fd >= 0)
			close(fd);
		return index.meta;
	}
	void replaceTable(const std::string &t)
	{
		dir_.write("COtable.new", t);
		std::filesystem::rename(dir_.path / "COtable.new", dir_.path / "COtable.txt");
	}
	TempDir dir_;                 // where the route files are written
	std::filesystem::path served_; // where the server runs: there, or a view of it
};

} // namespace hop
